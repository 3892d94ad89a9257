/*
 * The exchange between the library and the module-manager driver.
 *
 * This header is for whoever writes the driver as much as for the library, so
 * it is plain C as well as C++.
 *
 * The driver is a character device (path: environment variable VEXA_DRIVER,
 * default /dev/modmng), opened read-only. Each library operation makes one
 * exchange (two for ExecSequence):
 *
 *     ioctl(fd, code, &arg)      with struct vexa6_ioctl_arg arg
 *
 * where code is the request number 1 to 53 itself (no direction, size or type
 * bits are composed into it). The call succeeds when ioctl returns 0. The
 * driver reads arg.regs and writes its answer back into arg.regs; the library
 * takes the block back whether or not the call succeeded, so a driver that
 * fails a request may still report a count in it.
 *
 * arg.regs is the six-word block exactly as the request table fills it. A word
 * that carries the address of a caller's buffer (word 4, which the driver
 * writes; word 5, which the driver reads) holds only the low 32 bits of the
 * address; the full addresses are arg.buffer and arg.data, 0 where the request
 * carries none. The buffers stay valid until ioctl returns.
 *
 * Once, when the library opens the device, it sends the probe request
 * (GetVersion, with a zero block) and takes the device for the driver only
 * when that exchange succeeds.
 */
#ifndef VEXA6_DRIVER_ABI_H
#define VEXA6_DRIVER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Argument of every ioctl on the module-manager device. */
struct vexa6_ioctl_arg {
  uint32_t regs[6]; /**< the request block, words 0 to 5, in and out */
  uint64_t buffer;  /**< full address of the buffer named by word 4, or 0 */
  uint64_t data;    /**< full address of the data named by word 5, or 0 */
};

/** Default path of the character device. */
#define VEXA6_DRIVER_DEFAULT_PATH "/dev/modmng"
/** Environment variable that names the character device. */
#define VEXA6_DRIVER_ENV "VEXA_DRIVER"
/** The request sent once at open: a device that fails it is not the driver. */
#define VEXA6_DRIVER_PROBE_REQUEST 1

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(vexa6_ioctl_arg) == 40, "driver argument is 40 bytes");
static_assert(offsetof(vexa6_ioctl_arg, regs) == 0, "block first");
static_assert(offsetof(vexa6_ioctl_arg, buffer) == 24, "buffer address after the block");
static_assert(offsetof(vexa6_ioctl_arg, data) == 32, "data address last");
#else
_Static_assert(sizeof(struct vexa6_ioctl_arg) == 40, "driver argument is 40 bytes");
_Static_assert(offsetof(struct vexa6_ioctl_arg, buffer) == 24, "buffer address after the block");
_Static_assert(offsetof(struct vexa6_ioctl_arg, data) == 32, "data address last");
#endif

#endif /* VEXA6_DRIVER_ABI_H */
