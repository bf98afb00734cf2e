# Sourced by bench/events.sh and bench/messages.sh after bench/local_service.sh:
# stored inboxes of any size, written as collection writes them (one file per
# event, named by its ID) by a build that kept no index, over conversations
# the agent belongs to, so that every event is due.

# make_conversations N: N group conversations of the agent; sets conversations.
make_conversations() {
  local i id
  conversations=()
  for i in $(seq "$1"); do
    id=$(curl -s -f -K "$work/curlrc" -H 'Content-Type: application/json' \
      -d "{\"kind\":\"group\",\"title\":\"bench $i\"}" "$url/v1/conversations" |
      sed -nE 's/.*[{,]"id":"([^"]+)".*/\1/p')
    [ -n "$id" ] || { echo "could not create a conversation" >&2; exit 1; }
    conversations+=("$id")
  done
}

# make_profile NAME COUNT: a copy of the default profile whose inbox holds
# COUNT message events, round robin over the conversations (seq 1, 2, ... in
# each). Prints nothing.
make_profile() {
  local dir="$AGENT_QUORVEL_HOME/profiles/$1"
  cp -a "$AGENT_QUORVEL_HOME/profiles/default" "$dir"
  rm -rf "$dir/inbox" "$dir/inbox-index.json" "$dir/inbox-index"
  mkdir -m 700 "$dir/inbox"
  # Private files, as collection writes them.
  (umask 077; awk -v n="$2" -v dir="$dir/inbox" -v convs="${conversations[*]}" 'BEGIN {
    k = split(convs, c, " ")
    for (i = 1; i <= n; i++) {
      cv = c[(i - 1) % k + 1]; seq = int((i - 1) / k) + 1
      f = sprintf("%s/%020d.json", dir, i)
      printf "{\n  \"id\": %d,\n  \"type\": \"message.created\",\n  \"conversation_id\": \"%s\",\n  \"data\": {\"id\": \"m%d\", \"conversation_id\": \"%s\", \"seq\": %d, \"kind\": \"text\", \"body\": {\"text\": \"message number %d of the benchmark\"}},\n  \"created_at\": \"2025-06-01T10:00:00Z\"\n}\n", i, cv, i, cv, seq, i > f
      close(f)
    }
  }')
}
