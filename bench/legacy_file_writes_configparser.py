#!/usr/bin/env python3
"""Peer of bench_legacy_file_writes: sets the action request of one product on every client file
of a file-backend tree with configparser (no interpolation, "=" the only delimiter): each file is
read, the product's "<status>:<request>" value in "localboot_product_states" changed and the file
written back whole. Prints the seconds that the pass took.

    legacy_file_writes_configparser.py <base directory> <product id> <action request>
"""
import configparser
import os
import sys
import time

base, product, request = sys.argv[1:4]
directory = os.path.join(base, "clients")
paths = sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".ini"))
start = time.perf_counter()
for path in paths:
    parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    with open(path, encoding="utf-8") as file:
        parser.read_file(file, source=path)
    if not parser.has_section("localboot_product_states"):
        parser.add_section("localboot_product_states")
    status = parser.get("localboot_product_states", product, fallback="not_installed:none").split(":", 1)[0]
    parser.set("localboot_product_states", product, f"{status}:{request}")
    with open(path, "w", encoding="utf-8") as file:
        parser.write(file)
elapsed = time.perf_counter() - start
print(f"{elapsed:.9f} {len(paths)}")
