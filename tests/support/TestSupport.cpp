#include "TestSupport.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "hrxhost.h"

namespace hrxtest {

LogCapture::LogCapture()
{
    hrxhost_set_debug_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    hrxhost_set_debug_sink(nullptr, nullptr);
}

void LogCapture::sink(int level, const char *line, void *self)
{
    static_cast<LogCapture *>(self)->lines_.push_back({level, line});
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto &l : lines_)
        out.push_back(withoutLine(l.text));
    return out;
}

StderrCapture::StderrCapture()
{
    fflush(stderr);
    char path[] = "/tmp/stderr-XXXXXX";
    file_ = mkstemp(path);
    if (file_ == -1)
        abort();
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    std::string out;
    char buf[512];
    ssize_t n;
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, size_t(n));
    return out;
}

Sent sent(const hrxsim::Request &request)
{
    return Sent(request.netFnLun, request.cmd, request.data());
}

int openFdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

int attachCount(key_t key)
{
    int id = shmget(key, 0, 0);
    if (id == -1)
        return 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return 0;
    return int(ds.shm_nattch);
}

void inFreshProcess(const std::function<void()> &body)
{
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed";
}

std::string withoutLine(const std::string &line)
{
    static const std::regex sourceLine("^\\[([^:\\]]*):[0-9]+\\]");
    return std::regex_replace(line, sourceLine, "[$1:#]", std::regex_constants::format_first_only);
}

}  // namespace hrxtest
