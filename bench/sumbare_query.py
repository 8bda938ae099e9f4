#!/usr/bin/env python3
# sumbare_query as a Python 3 script, for comparison only.
import os
import sys

query = os.environ.get("QUERY_STRING", "")
first, _, second = query.partition("&")
numbers = [int(part.partition("=")[2] or 0) for part in (first, second)]
answer = str(sum(numbers))
sys.stdout.write("Content-type: text/html\nContent-length: %d\n\n%s" % (len(answer), answer))
