#!/usr/bin/env bash
# Runs a command while a real web server serves an installed Sumora, with
# SUMORA_URL set to its address; the server is stopped afterwards.
#   with_server.sh SERVER STAGE COMMAND...
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/server_lib.sh"
server=$1 stage=$2
shift 2
trap 'stop_server' EXIT
trap 'exit 1' INT TERM
start_server "$server" "$stage" || exit 1
SUMORA_URL=$SERVER_URL "$@"
