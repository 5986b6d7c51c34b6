#!/bin/sh
# Runs a test in a network namespace of its own when the system allows it: the bridge's fixed
# port is then free whatever else runs on this machine, and no traffic can leave it.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' isolated "$@"
fi
exec "$@"
