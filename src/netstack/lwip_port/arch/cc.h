/* lwIP's platform glue for parlox: diagnostics and assertions go through the binding, and
 * the random source (ports) is the system's.
 *
 * Two kinds of broken check. LWIP_ASSERT guards lwIP's own invariants: one that fails is
 * a fault of the program, and the binding ends the process. LWIP_INPUT_FAULT marks where a
 * packet from the far end has broken what lwIP expects of it (our patches put it where
 * lwIP used to assert on such input): the caller drops the packet, or stops what the
 * packet set going, and goes on; the binding counts the fault by its text and logs it. */
#ifndef PARLOX_LWIP_ARCH_CC_H
#define PARLOX_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
void parlox_lwip_assert(const char* message, const char* file, int line);
void parlox_lwip_input_fault(const char* what, const char* file, int line);
uint32_t parlox_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { (void)0; } while (0)
#define LWIP_PLATFORM_ASSERT(x) parlox_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() parlox_lwip_rand()
#define LWIP_INPUT_FAULT(what) parlox_lwip_input_fault((what), __FILE__, __LINE__)
#define LWIP_TIMEVAL_PRIVATE 0

#endif /* PARLOX_LWIP_ARCH_CC_H */
