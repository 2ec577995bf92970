#!/usr/bin/env python3
"""Peer of bench_legacy_file_tree: reads every ".ini" file of the depots and clients directories of
a file-backend tree with configparser (no interpolation), visiting each section and each option's
value, and prints the seconds that one pass over the files took.

    legacy_file_tree_configparser.py <base directory>
"""
import configparser
import os
import sys
import time

base = sys.argv[1]
paths = []
for sub in ("depots", "clients"):
    directory = os.path.join(base, sub)
    paths += sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".ini"))
start = time.perf_counter()
options = 0
for path in paths:
    parser = configparser.ConfigParser(interpolation=None)
    with open(path, encoding="utf-8") as file:
        parser.read_file(file, source=path)
    for section in parser.sections():
        for option, value in parser.items(section):
            options += 1
elapsed = time.perf_counter() - start
print(f"{elapsed:.9f} {len(paths)} {options}")
