// `parlox netcheck` without a ticket behind miniupnpd (root only): which of PCP, NAT-PMP and
// UPnP IGD the gateway answers, each asked on its own, and every mapping it granted deleted
// again before the check ends. The router is a namespace of the test's own:
//
//   client ─────── router (miniupnpd, a NAT) ─── wan: 11.11.0.1, a veth whose peer is the
//   10.0.1.2       10.0.1.1                      router's own, leading nowhere
//
// miniupnpd wants an outside address outside the reserved ranges; nothing leaves the
// namespaces.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "nat/miniupnpd.hpp"

namespace parlox::nat {
namespace {

namespace json = boost::json;

struct Router {
  explicit Router(const std::string& tag) : client(tag, "c"), router(tag, "r") {
    sweep_abandoned_namespaces();
    ready = client.made() && router.made() &&
            run_command("ip link add lan netns " + router.name() + " type veth peer name eth0 netns " + client.name())
                .ok &&
            router.ip("link add wan type veth peer name void") && router.ip("link set void up") &&
            router.ip("addr add 11.11.0.1/24 dev wan") && router.ip("link set wan up") &&
            router.ip("route add default via 11.11.0.2") &&
            router.ip("addr add 10.0.1.1/24 dev lan") && router.ip("link set lan up") &&
            router.exec("sysctl -qw net.ipv4.ip_forward=1").ok && client.ip("addr add 10.0.1.2/24 dev eth0") &&
            client.ip("link set eth0 up") && client.ip("route add default via 10.0.1.1") &&
            apply_legacy_router(router, RouterKind::filtering, "wan");
  }
  testing::TempDir dir;
  Namespace client, router;
  bool ready = false;
};

// The result word of each port_mapping event, by protocol.
std::map<std::string, std::string> port_mapping_answers(const std::string& out) {
  std::map<std::string, std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    const auto value = json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto& e = value.as_object();
    const auto text = [&](const char* name) {
      const auto* v = e.if_contains(name);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    if (text("check") == "port_mapping") answers[text("protocol")] = text("result");
  }
  return answers;
}

TEST(NetcheckLab, SaysWhichPortMappingProtocolsTheGatewayAnswersAndLeavesNothingMapped) {
  if (const auto why = why_no_miniupnpd(); !why.empty()) GTEST_SKIP() << why;
  Router lab("netcheck");
  ASSERT_TRUE(lab.ready);
  using Answers = std::map<std::string, std::string>;
  const struct {
    const char* name;
    MiniUpnpdSetup setup;
    Answers answers;
  } cases[] = {
      {"all three", {}, {{"PCP", "answered"}, {"NAT-PMP", "answered"}, {"UPnP IGD", "answered"}}},
      {"UPnP IGD only", {.natpmp = false}, {{"PCP", "no_answer"}, {"NAT-PMP", "no_answer"}, {"UPnP IGD", "answered"}}},
      {"NAT-PMP and PCP only",
       {.upnp = false},
       {{"PCP", "answered"}, {"NAT-PMP", "answered"}, {"UPnP IGD", "no_answer"}}},
      {"none of them", {.upnp = false, .natpmp = false},
       {{"PCP", "no_answer"}, {"NAT-PMP", "no_answer"}, {"UPnP IGD", "no_answer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MiniUpnpd> miniupnpd;
    if (c.setup.upnp || c.setup.natpmp) {
      miniupnpd = std::make_unique<MiniUpnpd>(lab.router, lab.dir.path(), c.setup);
      ASSERT_TRUE(miniupnpd->ready()) << miniupnpd->log();
    }
    std::vector<std::string> words = lab.client.exec_words();
    words.insert(words.end(), {PARLOX_BINARY, "netcheck", "--json"});
    const auto r = testing::run_process("/usr/sbin/ip", words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(port_mapping_answers(r.out), c.answers) << r.out << (miniupnpd ? miniupnpd->log() : "");
    if (miniupnpd) {
      EXPECT_EQ(miniupnpd->redirections(), "") << "a mapping the check was granted was left behind";
    }
  }
}

}  // namespace
}  // namespace parlox::nat
