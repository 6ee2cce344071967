/* libHRXAPI: non-volatile files, checksums, SDR file selection and the NVR image. */
#ifndef HRXAPI_NVR_H
#define HRXAPI_NVR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Locked file transfers and checksums ------------------------------- */

/* Mode of ReadWriteNVR: only the low 8 bits count, and every value but NVR_WRITE reads. */
#define NVR_WRITE 1
#define NVR_READ  2

/*
 * Moves length bytes between buf and the file name at file offset
 * offset, under the host's exclusive file lock. The file is opened
 * read-write and created (mode 0666 less the umask) when missing; a read
 * of a file that may be read but not written (EACCES, EROFS, EPERM)
 * opens it read-only, without creating it, under a lock that keeps
 * writers out. A write goes on after a short write until everything is
 * written or the system refuses more, and its data is flushed to the
 * storage (fdatasync) before the unlock.
 * Returns the number of bytes moved when above 0, -1 when nothing moved
 * (length 0, a read at or past the end, a failed open, seek, transfer or
 * flush of the written data). A short transfer returns its count:
 * compare it with length.
 * Logs at DBG_CMD_FAILURE, with the source path "NVRAccess":
 *   open failed: "[%s:%d]NVRAccess : Unable to open file  %s" (two blanks,
 *                the name, no line end); nothing is transferred;
 *   lock failed: "[%s:%d]NVRAcces : Error locking File\n", and the
 *                transfer goes on;
 *   unlock failed: "[%s:%d]NVRAccess : Error unlocking File\n".
 */
HRX_EXPORT int ReadWriteNVR(const char *name, void *buf, uint16_t offset, uint16_t length, uint8_t mode);

/* ReadWriteNVR(name, buf, offset, length, NVR_READ), buffer last: same results and log lines. */
HRX_EXPORT int API_ReadNVR(const char *name, uint16_t offset, uint16_t length, void *buf);

/* ReadWriteNVR(name, buf, offset, length, NVR_WRITE), buffer last: same results and log lines. */
HRX_EXPORT int API_WriteNVR(const char *name, uint16_t offset, uint16_t length, void *buf);

/*
 * The 16-bit sum checksum of the PM configuration: 0 minus the sum of
 * the block's MSB-first halfwords (an odd last byte left out), halfwords
 * 3 and 4 (bytes 6 to 9, where the checksum lives) not counted. Stores
 * it MSB first at bytes 6 to 9 of the PM configuration image, whatever
 * block it was given, and returns it. In a process without the image
 * attached it only computes and returns it.
 */
HRX_EXPORT int CalChksum(const void *block, uint16_t length);

/*
 * 1 when the MSB-first 32-bit words of the block (up to three trailing
 * bytes left out) sum to 0 modulo 2^32, else 0. Reads only.
 */
HRX_EXPORT int VerifyChksum(const void *block, uint16_t length);

/* ---- SDR file selection ------------------------------------------------ */

#define NVR_SDR_FILE_NAME_SIZE 100u

/* The name that the latest GetSDRFileName built, NUL-terminated. */
HRX_EXPORT extern char m_SDRFileName[NVR_SDR_FILE_NAME_SIZE];

/*
 * Builds the SDR file name of the running platform into m_SDRFileName,
 * logs it at DBG_NOTICE as "Loaded %s" with the name less its "/conf/"
 * (no source path, no line end) and returns m_SDRFileName. The name is
 * "/conf/<platform>-sdr.dat" built from get_platformid. Platform index 5 tells
 * its variants apart, first match wins: an IOXM, the marker file
 * /var/run/Tessor-L, the marker /var/run/Tessor-M, else the L file.
 */
HRX_EXPORT char *GetSDRFileName(void);

/* ---- The NVR image ----------------------------------------------------- */

/* Regions of NvrSharedMem, each a copy of the start of its file. */
#define NVR_PM_CONFIG_OFFSET 0u
#define NVR_PM_CONFIG_SIZE   12270u
#define NVR_SDR_OFFSET       12270u
#define NVR_SDR_SIZE         17408u
#define NVR_SEL_OFFSET       29678u
#define NVR_SEL_SIZE         36863u
#define NVR_CHECKSUM_OFFSET  6u     /* u32, MSB first, in the PM configuration */

#define NVR_PM_CONFIG_FILE "/conf/PMConfig.dat"
#define NVR_SEL_FILE       "/conf/SEL.dat"

HRX_STATIC_ASSERT(NVR_SEL_OFFSET + NVR_SEL_SIZE == NVR_SHM_SIZE, "the regions fill NvrSharedMem");
HRX_STATIC_ASSERT(NVR_SDR_OFFSET + NVR_SDR_SIZE == NVR_SEL_OFFSET, "the SEL follows the SDRs");

/* Set to 0 at load; kept for the tasks that use it, never touched here. */
HRX_EXPORT extern uint8_t g_NVRUpdate;

/*
 * Attaches NvrSharedMem (key 2), creating it when missing, unless this
 * process has it attached already. Always 0. A failed attach is logged
 * (SHM_CREATE's lines, source path "NVRAccess") and not remembered: the
 * next call tries again.
 */
HRX_EXPORT int InitSharedMemNVR(void);

/*
 * The image's address plus offset; null while this process has not
 * attached the image (see InitSharedMemNVR). The offset is not checked.
 */
HRX_EXPORT uint8_t *GetNVRAddr(int offset);

/*
 * Attaches the image, zeroes all of it and loads the PM configuration,
 * the platform's SDR file and the SEL file into it, each up to its
 * region's size. Missing files are created empty; their regions stay
 * zero. Always 0; when the image can't be attached nothing is loaded.
 * Throws away, for every process, what was not flushed. Logs what
 * InitSharedMemNVR, GetSDRFileName and ReadWriteNVR log.
 */
HRX_EXPORT int InitNVR(void);

/* The PM configuration image, GetNVRAddr(0): null while not attached. Logs nothing. */
HRX_EXPORT uint8_t *API_GetPMConfig(void);

/*
 * Recomputes the checksum over the whole PM configuration image (see
 * CalChksum) and writes length bytes from start, a range inside the
 * image, to the same offsets of /conf/PMConfig.dat. The new checksum
 * reaches the file only when the range covers image bytes 6 to 9: a
 * range without them leaves the file's old checksum beside the new data,
 * and the file fails its checksum until a flush that covers them. Flush
 * the whole image (API_GetPMConfig(), NVR_PM_CONFIG_SIZE), or a range
 * that covers them.
 * Returns 0 when the whole range was written (length 0: nothing to
 * write, no file touched), -1 when fewer bytes reached the file or it
 * couldn't be opened, logged at DBG_CMD_FAILURE with the source path
 * "API/MiscAPI" as "[%s:%d]MiscAPI : Failed to flush PM config, %d of
 * %u bytes written\n" (after what ReadWriteNVR logs). A range that does
 * not lie inside the image, or any range while the image is not
 * attached, computes and writes nothing and returns -1, logged as
 * "[%s:%d]MiscAPI : PM config range outside the image\n".
 */
HRX_EXPORT int API_FlushPMConfig(const void *start, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
