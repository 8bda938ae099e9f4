# Helpers shared by the tests that start real parts: processes, ports, HTTP.
