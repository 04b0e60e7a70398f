/* lwIP's platform glue for parlox: diagnostics and assertions go through the binding, and
 * the random source (TCP initial sequence numbers, ports) is the system's. */
#ifndef PARLOX_LWIP_ARCH_CC_H
#define PARLOX_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
void parlox_lwip_assert(const char* message, const char* file, int line);
uint32_t parlox_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { (void)0; } while (0)
#define LWIP_PLATFORM_ASSERT(x) parlox_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() parlox_lwip_rand()
#define LWIP_TIMEVAL_PRIVATE 0

#endif /* PARLOX_LWIP_ARCH_CC_H */
