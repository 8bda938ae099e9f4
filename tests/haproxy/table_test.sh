#!/usr/bin/env bash
# The server request table and bursts (tests/servers) sent through HAProxy to
# two lighttpd hosts, so that HAProxy's framing is checked like every server's.
#   table_test.sh STAGE       STAGE: a `cmake --install` folder
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/haproxy/testbed_lib.sh
. "$here/testbed_lib.sh"
stage=$1

testbed_require
testbed_up "$stage" 2
# Not exec: the trap removes the bed once the table has run.
bash "$here/../servers/server_test.sh" --at "$TESTBED_URL" lighttpd
