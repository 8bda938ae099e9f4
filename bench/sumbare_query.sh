#!/bin/sh
# sumbare_query as a POSIX sh script, for comparison only.
q=${QUERY_STRING:-}
a=${q%%&*}
b=${q#*&}
a=${a#*=}
b=${b#*=}
sum=$(( ${a:-0} + ${b:-0} ))
printf 'Content-type: text/html\nContent-length: %d\n\n%s' ${#sum} "$sum"
