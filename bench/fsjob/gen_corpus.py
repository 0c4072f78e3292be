#!/usr/bin/env python3
"""Labelled corpus for the file-system job benchmark (standard library only).

The output is a pure function of the arguments. Under OUT it writes:

  many/        --many-files small text files of --min-kib..--max-kib, in a
               nested tree; a share (--many-card-share) holds card numbers
  many_none/   the same number and sizes of files, none with a card number
  many_all/    the same again, every file with card numbers
  big/         --big-files text files of --big-mib MiB each, --pan-per-mib
               card numbers per MiB
  dense/       with --dense-files N: N card-dense files of about 10 KiB, one
               card number on nearly every line
  dense_none/  its card-free twin: the same lines, each number's check digit
               made wrong (no Luhn pass), so the scanner does the same work
  manifest.json  every planted number: {"file": relative path, "pan": digits}

Filler never holds a run of more than 10 digits, so the planted numbers
(Luhn-valid, with issuer prefixes a scanner accepts) are the only card
numbers in the corpus.

Usage: gen_corpus.py OUT [--seed 1] [--many-files 20000] [--min-kib 1]
                         [--max-kib 20] [--big-files 4] [--big-mib 64]
                         [--dense-files 0]
"""
import argparse
import json
import os
import random

WORDS = ("order invoice customer account shipment payment ledger report status "
         "pending settled refund warehouse region north south east west total "
         "amount quantity item product service contract renewal notice the and "
         "of to for with from by on at is was will be has been review approved").split()
PREFIXES = [("4", 16), ("51", 16), ("52", 16), ("55", 16), ("34", 15), ("37", 15),
            ("6011", 16), ("3528", 16)]


def luhn_complete(partial):
    total = 0
    for i, ch in enumerate(reversed(partial)):
        d = ord(ch) - 48
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return partial + str((10 - total % 10) % 10)


def make_pan(rng):
    prefix, length = rng.choice(PREFIXES)
    body = prefix + "".join(rng.choice("0123456789") for _ in range(length - len(prefix) - 1))
    return luhn_complete(body)


def filler_line(rng):
    kind = rng.random()
    if kind < 0.4:
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) + "."
    if kind < 0.7:
        return "2026-%02d-%02d %02d:%02d:%02d INFO %s id=%d amount=%d.%02d" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59), rng.choice(WORDS), rng.randint(1, 99999999),
            rng.randint(0, 99999), rng.randint(0, 99))
    return "%d,%s,%s,%d,%s" % (rng.randint(1, 999999), rng.choice(WORDS), rng.choice(WORDS),
                               rng.randint(0, 9999), rng.choice(WORDS))


def write_file(path, rel, size, rng, pans, truths):
    """Text of about `size` bytes with `pans` card numbers spread through it."""
    lines, n = [], 0
    while n < size:
        line = filler_line(rng)
        lines.append(line)
        n += len(line) + 1
    for _ in range(pans):
        pan = make_pan(rng)
        at = rng.randrange(len(lines))
        lines[at] = "%s card %s exp %02d/%02d" % (lines[at], pan, rng.randint(1, 12),
                                                  rng.randint(27, 33))
        truths.append({"file": rel, "pan": pan})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def many(out, name, count, rng, min_kib, max_kib, share, truths):
    for i in range(count):
        rel = "%s/d%02d/e%02d/f%05d.txt" % (name, i % 50, (i // 50) % 20, i)
        size = rng.randint(min_kib * 1024, max_kib * 1024)
        pans = rng.randint(1, 3) if rng.random() < share else 0
        write_file(os.path.join(out, rel), rel, size, rng, pans, truths)


def dense(out, count, rng, truths):
    for i in range(count):
        rel = "d%02d/f%05d.txt" % (i % 10, i)
        lines, twin, n = [], [], 0
        while n < 10 * 1024:
            pan = make_pan(rng)
            bad = pan[:-1] + str((int(pan[-1]) + 1) % 10)
            word = rng.choice(WORDS)
            lines.append("%s %s %02d/%02d" % (word, pan, rng.randint(1, 12), rng.randint(27, 33)))
            twin.append("%s %s %02d/%02d" % (word, bad, rng.randint(1, 12), rng.randint(27, 33)))
            truths.append({"file": "dense/" + rel, "pan": pan})
            n += len(lines[-1]) + 1
        for name, text in (("dense", lines), ("dense_none", twin)):
            path = os.path.join(out, name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("\n".join(text) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--many-files", type=int, default=20000)
    ap.add_argument("--min-kib", type=int, default=1)
    ap.add_argument("--max-kib", type=int, default=20)
    ap.add_argument("--many-card-share", type=float, default=0.02)
    ap.add_argument("--big-files", type=int, default=4)
    ap.add_argument("--big-mib", type=int, default=64)
    ap.add_argument("--pan-per-mib", type=float, default=4.0)
    ap.add_argument("--dense-files", type=int, default=0)
    a = ap.parse_args()
    truths = []
    # Each set has its own generator, so the sets do not depend on each other.
    many(a.out, "many", a.many_files, random.Random(a.seed), a.min_kib, a.max_kib,
         a.many_card_share, truths)
    many(a.out, "many_none", a.many_files, random.Random(a.seed + 1), a.min_kib, a.max_kib,
         0.0, truths)
    many(a.out, "many_all", a.many_files, random.Random(a.seed + 1), a.min_kib, a.max_kib,
         1.0, truths)
    rng = random.Random(a.seed + 2)
    # Big files: 1 MiB blocks of filler drawn from a pool of 16 (generating
    # every byte anew would take minutes), a line with a card number planted
    # between blocks at --pan-per-mib.
    pool = []
    for _ in range(16):
        lines, n = [], 0
        while n < (1 << 20):
            line = filler_line(rng)
            lines.append(line)
            n += len(line) + 1
        pool.append(("\n".join(lines) + "\n").encode())
    os.makedirs(os.path.join(a.out, "big"), exist_ok=True)
    for i in range(a.big_files):
        rel = "big/big%d.txt" % i
        with open(os.path.join(a.out, rel), "wb") as f:
            carry = 0.0
            for _ in range(a.big_mib):
                f.write(rng.choice(pool))
                carry += a.pan_per_mib
                while carry >= 1:
                    carry -= 1
                    pan = make_pan(rng)
                    f.write(("%s card %s exp 04/29\n" % (rng.choice(WORDS), pan)).encode())
                    truths.append({"file": rel, "pan": pan})
    if a.dense_files:
        dense(a.out, a.dense_files, random.Random(a.seed + 3), truths)
    with open(os.path.join(a.out, "manifest.json"), "w") as f:
        json.dump({"args": vars(a), "true": truths}, f)


if __name__ == "__main__":
    main()
