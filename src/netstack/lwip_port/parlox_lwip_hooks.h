/* The hooks named in lwipopts.h: an interface is chosen by the source address of what is
 * sent, TCP's deferred output is flushed from the event loop, and initial sequence numbers
 * are drawn as RFC 6528 says (see the binding's core). */
#ifndef PARLOX_LWIP_HOOKS_H
#define PARLOX_LWIP_HOOKS_H

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct netif* parlox_lwip_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* parlox_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
void parlox_lwip_output_deferred(void);
u32_t parlox_lwip_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);
#ifdef __cplusplus
}
#endif

#endif /* PARLOX_LWIP_HOOKS_H */
