#!/usr/bin/env python3
"""Peer of bench_inf_parse: reads every ".inf" file of a directory with configparser (strict off,
no interpolation, keys without values allowed), decoding UTF-16 files by their byte-order mark
and all others as UTF-8, and prints the seconds that one pass over the files took.

    inf_parse_configparser.py <directory>
"""
import configparser
import os
import sys
import time

directory = sys.argv[1]
paths = sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".inf"))
start = time.perf_counter()
sections = 0
for path in paths:
    with open(path, "rb") as file:
        data = file.read()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8")
    parser = configparser.ConfigParser(strict=False, interpolation=None, allow_no_value=True)
    parser.read_string(text, source=path)
    sections += len(parser.sections())
elapsed = time.perf_counter() - start
print(f"{elapsed:.9f} {len(paths)} {sections}")
