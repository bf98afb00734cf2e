# Sourced by the benchmarks (from the repository root): the clock, the
# median, interleaved pairs and the memory figures every benchmark prints
# alike. Needs $work (a scratch directory the caller removes).

now_ns() { date +%s%N; }
# The median of numbers, one per line (an integer, or with the number of
# decimals given).
median() {
  sort -g | awk -v d="${1:-0}" '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.*f\n", d, m}'
}

# pairs RUNS OURS PEER: runs the two commands (shell functions or words)
# alternately, RUNS times each, ours first, so that a machine whose load
# changes during the run weighs on both alike. Sets ours_us and peer_us (the
# medians, microseconds) and ratio (the median of the per-pair ratios
# ours / peer, which a drifting load cannot swing the way a ratio of two
# medians taken apart can).
pairs() {
  local runs=$1 ours=$2 peer=$3 i s a b
  : >"$work/pairs"
  for i in $(seq "$runs"); do
    s=${EPOCHREALTIME/./}; $ours >/dev/null; a=$(( ${EPOCHREALTIME/./} - s ))
    s=${EPOCHREALTIME/./}; $peer >/dev/null; b=$(( ${EPOCHREALTIME/./} - s ))
    echo "$a $b" >>"$work/pairs"
  done
  ours_us=$(awk '{print $1}' "$work/pairs" | median)
  peer_us=$(awk '{print $2}' "$work/pairs" | median)
  ratio=$(awk '{printf "%.6f\n", $1 / $2}' "$work/pairs" | median 2)
}

# The peak resident set (KiB) of one run of the command.
peak_rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; }

# The private memory (KiB) of a running process: its anonymous pages and its
# private dirty ones, which no other process shares (the rest of its resident
# set is mostly the system's libraries, shared by every process using them).
private_kib() {
  awk '/^Anonymous:/ {a = $2} /^Private_Dirty:/ {d = $2} END {print (a > d) ? a : d}' "/proc/$1/smaps_rollup"
}

# curl's peak resident set (KiB) for one HTTPS request, against a local
# service of its own that speaks HTTPS with the test CA: the figure a
# one-request client of the same libraries needs on this machine.
curl_https_rss() {
  local dir="$work/curl-https" announced url ca rss
  mkdir -p "$dir"
  mkfifo "$dir/ctl"
  build/bin/agent-quorvel-local-service --tls <"$dir/ctl" >"$dir/service.json" &
  exec 4>"$dir/ctl"
  for _ in $(seq 100); do [ -s "$dir/service.json" ] && break; sleep 0.05; done
  read -r announced <"$dir/service.json"
  url=$(printf '%s' "$announced" | sed -nE 's/.*"url":"([^"]+)".*/\1/p')
  ca=$(printf '%s' "$announced" | sed -nE 's/.*"ca_file":"([^"]+)".*/\1/p')
  curl -s --cacert "$ca" "$url/v1/me" >/dev/null || true
  rss=$(peak_rss curl -s --cacert "$ca" "$url/v1/me")
  exec 4>&-
  echo "$rss"
}
