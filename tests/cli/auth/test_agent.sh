#!/bin/sh
# A stand-in for the agent program: records its arguments (one a line) and its standard
# input in $AGENT_LOG, answers "status" with one line, and after a sign-in leaves the
# session $AGENT_SESSION (when set) in its folder under HOME, then exits with
# $AGENT_EXIT (0 when unset).
printf '%s\n' "$@" > "$AGENT_LOG/argv"
if [ "$1" = status ]; then
  echo "Agent : status of the test agent"
  exit 0
fi
cat > "$AGENT_LOG/stdin"
if [ -n "$AGENT_SESSION" ]; then
  mkdir -p "$HOME/.config/wevi-remote-agent"
  cp "$AGENT_SESSION" "$HOME/.config/wevi-remote-agent/cloud_session.json"
fi
exit "${AGENT_EXIT:-0}"
