// A post that a host layer may offer beside PostMsgNonBlock: the same
// post of a record on a descriptor that its caller opened non-blocking
// and has found to be a pipe, without the host's own look at either.
// libhrxhost has it. The library calls it where the host has it, and
// PostMsgNonBlock where not.
#ifndef HRXSHARED_CHECKEDPOST_H
#define HRXSHARED_CHECKEDPOST_H

extern "C" int hrxhost_post_checked(void *msg, int fd);

#endif
