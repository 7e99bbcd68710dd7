/* Interface between the agent and a device adaptation library (libdev.so):
 * the value types of the data-model files, the forms of the parameter
 * functions the agent looks up by name, and their result codes. C and C++;
 * a device library includes it as "devlib/devlib.h" (platform/ on the
 * include path).
 *
 * Parameter functions. Every param of a data-model file names its function
 * in `dev_func`; the agent calls it as
 *
 *     int NAME(int mode, void *data, int *locate);
 *
 * mode 0 reads into `data`, mode 1 writes from it; `locate` points to the four
 * instance numbers of the parameter's object. What `data` points to follows
 * the parameter's type letter (table below): an int32_t for the 32-bit
 * numbers and booleans, a text of at most DEVLIB_TEXT_SIZE bytes with its NUL
 * otherwise (zeroed by the agent before a read).
 *
 * 64-bit form. For the types DEVLIB_TYPE_ULONG and DEVLIB_TYPE_LONG the agent
 * first looks for
 *
 *     int NAME_64(int mode, void *data, int *locate);
 *
 * (NAME followed by DEVLIB_WIDE_SUFFIX), with `data` pointing to a uint64_t
 * (ULONG) or an int64_t (LONG) in the host's byte order. A library without
 * that form still works: the agent then calls NAME with an int32_t, widens
 * what it reads (zero-extended for ULONG, sign-extended for LONG), and refuses
 * with fault 9007 a written value that does not fit 32 bits. The form is
 * looked up once per name and its absence is not logged.
 *
 * Results of a write: DEVLIB_DONE, DEVLIB_REBOOT (done, a reboot is needed),
 * DEVLIB_DIAGNOSTIC (queue the diagnostics task), DEVLIB_BOOTSTRAP (queue
 * "0 BOOTSTRAP" and start a session, for a changed ACS URL), DEVLIB_INVALID
 * (value refused, fault 9007); anything else fails (9002). A read returns
 * DEVLIB_DONE or a failure.
 */
#ifndef DEVLIB_DEVLIB_H
#define DEVLIB_DEVLIB_H

#include <stdint.h>

/* Type letters of the `type` attribute of a param (only its first character
 * counts), with the SOAP type each travels as and what `data` points to.
 * The upper-case letters of the derived types keep files written with the
 * original six letters meaning what they always meant. */
#define DEVLIB_TYPE_STRING 's'   /* xsd:string        text */
#define DEVLIB_TYPE_INT 'i'      /* xsd:int           int32_t */
#define DEVLIB_TYPE_UINT 'u'     /* xsd:unsignedInt   int32_t holding the uint32_t bits */
#define DEVLIB_TYPE_BOOLEAN 'b'  /* xsd:boolean       int32_t, 0 or 1 */
#define DEVLIB_TYPE_DATETIME 'd' /* xsd:dateTime      text, "%Y-%m-%dT%H:%M:%S" with an optional fraction and zone */
#define DEVLIB_TYPE_BASE64 'B'   /* xsd:base64Binary  text */
#define DEVLIB_TYPE_ULONG 'U'    /* xsd:unsignedLong  uint64_t through NAME_64, else int32_t through NAME */
#define DEVLIB_TYPE_LONG 'L'     /* xsd:long          int64_t through NAME_64, else int32_t through NAME */
#define DEVLIB_TYPE_HEXBINARY 'H' /* xsd:hexBinary    text of hex digit pairs (checked before a write) */
#define DEVLIB_TYPE_DECIMAL 'D'  /* xsd:decimal       text such as "-12.5" (checked before a write) */

/* Size of the text buffer of a read, NUL included. */
#define DEVLIB_TEXT_SIZE 256

/* Appended to a parameter function's name for its 64-bit form. */
#define DEVLIB_WIDE_SUFFIX "_64"

/* Both forms of a parameter function. */
typedef int (*devlib_param_func)(int mode, void *data, int *locate);

/* Results of the parameter functions. */
#define DEVLIB_DONE 0
#define DEVLIB_REBOOT 1
#define DEVLIB_DIAGNOSTIC 2
#define DEVLIB_BOOTSTRAP 3
#define DEVLIB_FAILED (-1)
#define DEVLIB_INVALID (-2)

/* Optional: the version text of a firmware image, as the device will report
 * it in DeviceInfo.SoftwareVersion once it runs that image:
 *
 *     int image_version(const char *image, int length, char *out, int size);
 *
 * DEVLIB_DONE with a NUL-terminated text of at most `size` bytes in `out`,
 * anything else when the image tells none. The agent asks before it writes a
 * firmware image; when it was stopped after the write but before it recorded
 * the success, it compares the running version with that text at the next
 * start and reports the Download as the device's state shows it. A library
 * without the function gets the failure reported, as before. */
#define DEVLIB_IMAGE_VERSION_FUNC "image_version"
typedef int (*devlib_image_version_func)(const char *image, int length, char *out, int size);

/* Diagnostics. A write answered with DEVLIB_DIAGNOSTIC makes the agent call
 *
 *     int diagnostic(void);
 *
 * (the Lib section's `diagnostic` name) once the session is over, on a thread
 * of its own: the function may take as long as its measurements do, and the
 * agent reports "8 DIAGNOSTICS COMPLETE" when it returns. Calls never
 * overlap, but parameter functions run on other threads meanwhile: a write
 * that asks again for a diagnostic in progress is the library's cue to stop
 * that measurement early (the agent calls diagnostic again after the session
 * of that write). Optional:
 *
 *     int diagnostic_cancel(void);
 *
 * called from another thread while diagnostic runs, when the agent stops:
 * the running function is to return soon, its results need not be kept. */
#define DEVLIB_DIAGNOSTIC_CANCEL_FUNC "diagnostic_cancel"

#endif /* DEVLIB_DEVLIB_H */
