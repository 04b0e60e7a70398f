/* The hooks named in lwipopts.h: an interface is chosen by the source address of what is
 * sent, and TCP's deferred output is flushed from the event loop (see the binding's core). */
#ifndef PARLOX_LWIP_HOOKS_H
#define PARLOX_LWIP_HOOKS_H

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct netif* parlox_lwip_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* parlox_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
void parlox_lwip_output_deferred(void);
#ifdef __cplusplus
}
#endif

#endif /* PARLOX_LWIP_HOOKS_H */
