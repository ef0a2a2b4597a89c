# Shared by the bench scripts: starts the development coordinator on a configuration file and the
# agent against it, and reads figures of the agent's process. Source it from the project root.
bin=build/bin
agent_bin=${AGENT:-$bin/vantorel-agent}
port=${PORT:-13199}
tmp=$(mktemp -d)
coord=
agent=
trap 'kill $agent $coord 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

# checks_config N TYPE INTERVAL [NAME] [PARAMETERS]: a configuration of N checks (NAME-1 ...
# NAME-N, default check-1 ...) of one type, interval and parameters (JSON, default {}), on
# standard output.
checks_config() {
  local n=$1 type=$2 interval=$3 name=${4:-check} params=${5:-'{}'}
  printf '{"Checks":['
  for i in $(seq 1 "$n"); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"Name":"%s-%d","Type":%d,"Interval":%d,"Parameters":%s}' "$name" "$i" "$type" "$interval" "$params"
  done
  printf ']}\n'
}

# start_coordinator CONFIG [EXPIRES]
start_coordinator() {
  "$bin/vantorel-devcoord" --listen "127.0.0.1:$port" --expires "${2:-3600}" "$1" > /dev/null 2> "$tmp/coord.log" &
  coord=$!
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done
  echo "the coordinator did not start" >&2; exit 1
}

# start_agent: its log goes to $tmp/agent.log, or nowhere with AGENT_LOG=/dev/null.
start_agent() {
  "$agent_bin" -n bench -c "127.0.0.1:$port" > /dev/null 2> "${AGENT_LOG:-$tmp/agent.log}" &
  agent=$!
}

# status_kib FIELD: a figure of /proc/PID/status in KiB (VmRSS, VmHWM, RssAnon).
status_kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$agent/status"; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# switches: voluntary and involuntary context switches of all the agent's threads together.
switches() { cat /proc/$agent/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
