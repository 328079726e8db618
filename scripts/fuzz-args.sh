#!/usr/bin/env bash
# Fuzzes the command-argument reader for the given number of seconds (default 60); see fuzz.sh.
exec "$(dirname "$0")/fuzz.sh" args "${1:-60}"
