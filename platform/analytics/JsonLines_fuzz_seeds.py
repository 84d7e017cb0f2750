#!/usr/bin/env python3
"""Writes the seeds of the JSON-lines reader's fuzz target into DIR: files as the
analytics reporter and the event store append them, with a line cut by a kill, a line
that is not JSON and deep nesting.

usage: JsonLines_fuzz_seeds.py DIR
"""
import os
import sys

EVENT = ('{"event": "com.velmora.Corvane.Tallio.navigation", "fields": {"bundleID": '
         '"com.velmora.Bluetooth-Settings.extension", "navigationMethod": "Side Bar", '
         '"usesLegacyWidth": false, "count": 3, "duration": 2.5}, "time": 1767225602.5}')
RECORD = ('{"record": {"searchResultsClickedOn": [{"bundleIDwithAnchor": '
          '"com.velmora.Bluetooth-Settings.extension:Devices", "index": 0, "searchResultTitle": '
          '"Bluetooth"}], "searchTerm": "blue"}, "stream": "Corvane.SearchTerms", "time": 1767225610.0}')

SEEDS = {
    "analytics.jsonl": (EVENT + "\n") * 3,
    "events.jsonl": RECORD + "\n" + RECORD.replace("blue", "\u00e9cran") + "\n",
    "cut.jsonl": EVENT + "\n" + EVENT[:40] + "\n" + RECORD + "\n" + RECORD[:25],
    "mixed.jsonl": "not json\n[]\n{}\n" + '{"event": "e", "fields": {"k": null}}\n' + EVENT + "\n",
    "deep.jsonl": "[" * 2000 + "]" * 2000 + "\n" + '{"a":' * 500 + "1" + "}" * 500 + "\n",
}

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, text in SEEDS.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(text.encode())
