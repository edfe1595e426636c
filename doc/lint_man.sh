#!/bin/sh
# Fails on any warning groff (and mandoc, where installed) gives for the manual
# pages named, and on a page man cannot format.
status=0
for page in "$@"; do
    out=$(groff -ww -man -z "$page" 2>&1)
    if [ -n "$out" ]; then
        printf '%s: groff:\n%s\n' "$page" "$out"
        status=1
    fi
    if command -v mandoc >/dev/null 2>&1; then
        out=$(mandoc -T lint -W warning "$page" 2>&1)
        if [ -n "$out" ]; then
            printf '%s: mandoc:\n%s\n' "$page" "$out"
            status=1
        fi
    fi
    if command -v man >/dev/null 2>&1; then
        out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [ -n "$out" ]; then
            printf '%s: man:\n%s\n' "$page" "$out"
            status=1
        fi
    fi
done
exit $status
