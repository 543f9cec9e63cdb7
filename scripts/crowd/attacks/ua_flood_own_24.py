#!/usr/bin/python3
"""Makes root's own /24 press at the OPC UA door, without credentials:
the flood of the harness's `ua-flood` (45 channels, HEL and
OpenSecureChannel, each reopened as soon as the server refuses or takes
it, from 8,000 addresses in 200 /24s) beside 8 neighbours of root's /24
(127.0.0.2-9) doing the same (the harness's shape `ua-flood-own-24`).
The crowd's places turn over within milliseconds, so each is young and
at work; root's /24 is refused as often as the whole crowd is, and a
newcomer of a group pressing hard spares such places of groups pressing
less than half as hard: root from 127.0.0.1 finds none it may take.
Root tries every second from its own, a crowded and a fresh /24, the 20
stations behind one address every 8 s; then the refusal log's counts.

Measured (main of 15 Dec): root from 127.0.0.1 0-1 of 8-9 within 1 s
(from a crowded and a fresh /24 5-8 of 8); without the neighbours
(`ua-flood`) 8-9 of 8-9.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_flood_own_24.py
       --server build/server/scada_server [--duration 24]
"""

from common import shape_main

if __name__ == "__main__":
    shape_main("ua-flood-own-24")
