/* A controlled ICE agent built on libnice, the independent peer of the interop test.
 *
 * usage: nice_peer OUT_FILE REMOTE_UFRAG REMOTE_PWD CANDIDATE...
 *
 * It gathers host candidates on 127.0.0.1, writes "UFRAG PWD" and one "a=candidate:" line
 * per local candidate to OUT_FILE, prints "ready", takes the remote candidates, and then
 * answers every datagram with "echo:" and the datagram. Once its component is ready it
 * sends "hello from libnice" once. It exits after 20 seconds or on SIGTERM. */
#include <agent.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

static GMainLoop *loop;
static guint stream_id;
static gboolean greeted;

static void on_receive(NiceAgent *agent, guint stream, guint component, guint len, gchar *buf, gpointer data) {
  (void)data;
  fprintf(stderr, "nice_peer: received %u bytes\n", len);
  gchar reply[2048];
  if (len + 5 > sizeof reply) return;
  memcpy(reply, "echo:", 5);
  memcpy(reply + 5, buf, len);
  nice_agent_send(agent, stream, component, len + 5, reply);
}

static void on_state(NiceAgent *agent, guint stream, guint component, guint state, gpointer data) {
  (void)data;
  fprintf(stderr, "nice_peer: %lld state %s\n", (long long)(g_get_monotonic_time() / 1000), nice_component_state_to_string(state));
  if (state == NICE_COMPONENT_STATE_READY && !greeted) {
    greeted = TRUE;
    const char hello[] = "hello from libnice";
    const gint sent = nice_agent_send(agent, stream, component, sizeof hello - 1, hello);
    if (sent < 0) fprintf(stderr, "nice_peer: send failed\n");
  }
}

static gboolean stop(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: nice_peer OUT_FILE REMOTE_UFRAG REMOTE_PWD CANDIDATE...\n");
    return 2;
  }
  loop = g_main_loop_new(NULL, FALSE);
  NiceAgent *agent = nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
  g_object_set(agent, "controlling-mode", FALSE, "ice-tcp", FALSE, NULL);
  NiceAddress local;
  nice_address_init(&local);
  nice_address_set_from_string(&local, "127.0.0.1");
  nice_agent_add_local_address(agent, &local);
  stream_id = nice_agent_add_stream(agent, 1);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_receive, NULL);
  if (!nice_agent_gather_candidates(agent, stream_id)) {
    fprintf(stderr, "nice_peer: gathering failed\n");
    return 1;
  }

  gchar *ufrag = NULL, *pwd = NULL;
  nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
  FILE *out = fopen(argv[1], "w");
  if (out == NULL) return 1;
  fprintf(out, "%s %s\n", ufrag, pwd);
  GSList *locals = nice_agent_get_local_candidates(agent, stream_id, 1);
  for (GSList *i = locals; i != NULL; i = i->next) {
    gchar *sdp = nice_agent_generate_local_candidate_sdp(agent, i->data);
    fprintf(out, "%s\n", sdp);
    g_free(sdp);
  }
  fclose(out);

  nice_agent_set_remote_credentials(agent, stream_id, argv[2], argv[3]);
  GSList *remotes = NULL;
  for (int i = 4; i < argc; ++i) {
    gchar *line = g_strconcat("a=candidate:", argv[i], NULL);
    NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, line);
    if (c == NULL) fprintf(stderr, "nice_peer: cannot parse %s\n", line);
    if (c != NULL) remotes = g_slist_append(remotes, c);
    g_free(line);
  }
  if (nice_agent_set_remote_candidates(agent, stream_id, 1, remotes) < 1) {
    fprintf(stderr, "nice_peer: no remote candidates\n");
  }
  printf("ready\n");
  fflush(stdout);

  g_unix_signal_add(SIGTERM, stop, NULL);
  g_timeout_add_seconds(20, stop, NULL);
  g_main_loop_run(loop);

  g_slist_free_full(remotes, (GDestroyNotify)nice_candidate_free);
  g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
  g_free(ufrag);
  g_free(pwd);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return 0;
}
