/* lwIP's build options for parlox: a NO_SYS stack driven by one event loop, with one
 * point-to-point interface per tunnel (no link layer), IPv4 and IPv6, an MTU of 1280 and
 * TCP windows large enough that one stream is not window-bound on a fast path. */
#ifndef PARLOX_LWIPOPTS_H
#define PARLOX_LWIPOPTS_H

/* The event loop calls into lwIP from its one thread: no threads, no locks. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_CALLBACK_API 1
/* Listeners set SO_REUSEADDR, so that a port held in TIME_WAIT by a closed stack can be
 * listened on again. */
#define SO_REUSE 1

/* Memory: lwIP's own heap and pools, so that packets never reach the system allocator.
 * Pages of these static areas that are never touched cost no resident memory, and our
 * patch to lwIP (lwip_patches/0001) links a pool's elements only as they are first used:
 * the pools below cost what the tunnel's peak load uses, not their size. */
#ifdef PARLOX_LWIP_CHECKED_MEMORY
/* The fuzz target's build: every pbuf, segment and pcb is an allocation of its own that
 * AddressSanitizer watches, and lwIP counts what is in use, so that a harness can check
 * that an input left nothing behind. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define LWIP_STATS 1
#define MEM_STATS 1
#define MEMP_STATS 1
#else
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define LWIP_STATS 0
#endif
#define MEM_ALIGNMENT 8
#define MEM_SIZE (16 * 1024 * 1024)
#define PBUF_POOL_SIZE 4096
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(1280 + PBUF_LINK_ENCAPSULATION_HLEN + PBUF_LINK_HLEN)
#define MEMP_NUM_PBUF 1024
/* Every relayed TCP connection and every forwarded UDP flow is a pcb: room for a
 * thousand connections and ten thousand flows at once (a forwarder keeps at most 4,096),
 * with a far stack of the same process (tests) using as many. A pcb never used costs
 * nothing resident. */
#define MEMP_NUM_TCP_PCB 2560
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_UDP_PCB 20560
#define MEMP_NUM_TCP_SEG 8192
#define MEMP_NUM_REASSDATA 16
#define MEMP_NUM_FRAG_PBUF 64
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 4)
#define MEMP_OVERFLOW_CHECK 0
#define MEMP_SANITY_CHECK 0

/* Interfaces: several tunnels may share the process's one lwIP core; each has its own
 * interface and its sockets are tied to it. Routing picks the interface by source
 * address (hooks below). */
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HWADDRHINT 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_HOOK_FILENAME "parlox_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) parlox_lwip_route4((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) parlox_lwip_route6((src), (dest))
/* tcp_input leaves what a segment calls for (its ACK, data its ACK made room for) to one
 * flush after the burst of datagrams it came in (our patch lwip_patches/0005): the core
 * posts that flush to the event loop, which runs it once the tunnel's reader has taken
 * what was waiting. */
#define TCP_DEFER_INPUT_OUTPUT 1
#define LWIP_HOOK_TCP_OUTPUT_DEFERRED() parlox_lwip_output_deferred()
/* Initial sequence numbers as RFC 6528 draws them: a 4-microsecond clock plus a keyed hash
 * of the connection's addresses and ports under a secret made at start, so that nobody
 * off the path can guess them and a new connection's do not overlap an old one's. */
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  parlox_lwip_isn((local_ip), (local_port), (remote_ip), (remote_port))

/* IPv4. */
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define IP_DEFAULT_TTL 64

/* IPv6, without neighbour discovery: the interface has no link layer. */
#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_ADDRESS_LIFETIMES 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* On 64-bit hosts the fragment header does not fit in place; without this lwIP asserts
 * on its first timer tick. */
#define IPV6_FRAG_COPYHEADER 1

/* UDP. */
#define LWIP_UDP 1
#define LWIP_UDPLITE 0

/* TCP: MSS for a 1280-byte MTU under IPv6 (the smaller of the two families' room), a
 * 1 MiB window (scaled) both ways, out-of-order segments kept. */
#define LWIP_TCP 1
#define TCP_MSS 1220
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* The default low-water mark is derived from TCP_SND_BUF and would overflow 16 bits. */
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (TCP_WND)
#define TCP_OOSEQ_MAX_PBUFS 1024
/* A window update of its own only when a quarter of the window has opened since the last
 * one announced: the application reads in chunks of up to 32 KiB, and at lwIP's default
 * (four segments, 4.9 KB) almost every read sent one more ACK. The ACKs for data carry
 * the window anyway. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
/* SACK both ways: offered in our SYNs, blocks sent as a receiver, and (our patch
 * lwip_patches/0003) read as a sender, which resends every hole they show in one round
 * trip, and a lost resend again as soon as something sent after it is SACKed. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 64
#define LWIP_TCP_KEEPALIVE 0
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
/* The sender mends a burst of losses from SACK blocks in one round trip (our patch
 * lwip_patches/0003), or one hole per round trip from partial ACKs where the peer does not
 * SACK (lwip_patches/0002). A lost tail of a flight, which nothing sent after it reports,
 * draws a loss probe (lwip_patches/0006) one probe timeout after the last ACK, from the
 * fast tick. What still waits for the retransmission timer: a lost probe, a lost resend in
 * recovery with nothing sent after it, and where the peer does not SACK, a lost
 * retransmission or a lost tail of more than one segment. The timer's floor is three slow
 * ticks (two timer intervals each).
 * At the default 250 ms interval each such wait stalls the stream for 1.5 s; at 25 ms it
 * costs 150 ms, still under the 200 ms floor of other stacks. The timer runs only while
 * TCP connections exist. */
#define TCP_TMR_INTERVAL 25
/* The probe timeout is twice the smoothed round trip, at least this. On a path of a few
 * milliseconds it absorbs the scheduling of the user-space path at both ends (event loops,
 * WireGuard), where twice the round trip would draw needless probes; 10 ms is RFC 8985's
 * figure for a timer's granularity. Below one timer interval it mostly decides whether the
 * probe goes on the next fast tick or the one after. */
#define TCP_TLP_MIN_PTO_MS 10
/* Added to the probe timeout when a lone segment is in flight, for a receiver that delays
 * its ACK of it. The peers here ACK within 25 ms (lwIP at this timer interval) to 40 ms
 * (Linux's shortest delayed ACK). RFC 8985's 200 ms is past the retransmission timer's
 * floor: the probe of a lone segment would only ever go in the timer's place. */
#define TCP_TLP_DELAYED_ACK_MS 40

/* Checksums: generated and checked in software. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1
#define LWIP_CHECKSUM_ON_COPY 1

#define LWIP_NETIF_API 0
#define PPP_SUPPORT 0

#endif /* PARLOX_LWIPOPTS_H */
