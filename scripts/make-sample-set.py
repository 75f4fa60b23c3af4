#!/usr/bin/env python3
"""Writes two releases of a realistic anti-spam pattern set as plain files:

    OUT/release-1/   antispam_rules.cf, sender_blocklist.txt, url_patterns.txt,
                     ip_reputation.csv, signatures.bin
    OUT/release-2/   the next release: rules re-scored, added and retired, blocklist entries
                     added and expired, URL patterns changed, reputation scores moved,
                     signature records inserted and dropped, and a new file,
                     phishing_domains.txt

The content is made up but shaped like the real thing, and the same on every run (fixed
seed). Pack the files with `nolpatch pack` to get encrypted pattern sets.
"""

import argparse
import os
import random
import struct
import zlib

SEED = 20240601

SYLLABLES = ["ca", "lo", "mi", "ra", "ve", "no", "ti", "pa", "ze", "ku", "sho", "bel", "dri",
             "fa", "gon", "ix", "lu", "mor", "pex", "qua", "ro", "sta", "tor", "vin", "wex"]
TLDS = ["com", "net", "org", "info", "biz", "ru", "cn", "top", "xyz", "click", "shop", "online"]
SPAM_WORDS = ["viagra", "casino", "lottery", "winner", "bitcoin", "investment", "refinance",
              "pharmacy", "replica", "weight loss", "free gift", "urgent", "inheritance",
              "crypto", "dating", "loan", "prize", "unclaimed", "wire transfer", "discount"]
SOURCES = ["honeypot", "user-report", "trap-net", "partner-feed", "heuristics"]


def word(rng, parts=(2, 4)):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(*parts)))


def domain(rng):
    return f"{word(rng)}{rng.choice(['', '-', ''])}{word(rng, (1, 2))}.{rng.choice(TLDS)}"


def date(rng, year=2024):
    return f"{year}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


# ---- Rule file ---------------------------------------------------------------------------

def make_rule(rng, number):
    name = f"NOL_{rng.choice(['SUBJ', 'BODY', 'URI', 'HDR', 'META'])}_{number:05d}"
    kind = name.split("_")[1]
    a, b = rng.sample(SPAM_WORDS, 2)
    score = f"{rng.uniform(-1.5, 4.5):.3f}"
    if kind == "SUBJ":
        test = f"header   {name}  Subject =~ /\\b(?:{a}|{b})\\b.{{0,20}}{word(rng)}/i"
    elif kind == "BODY":
        test = f"body     {name}  /\\b{a}\\s+(?:now|today|{word(rng)})\\b/i"
    elif kind == "URI":
        test = f"uri      {name}  /^https?:\\/\\/[^\\/]*{word(rng)}\\.{rng.choice(TLDS)}\\//i"
    elif kind == "HDR":
        test = f"header   {name}  X-Mailer =~ /{word(rng)}(?:mail|send)er \\d+\\.\\d+/"
    else:
        test = f"meta     {name}  (NOL_BODY_{rng.randint(0, 99999):05d} && !NOL_HDR_{rng.randint(0, 99999):05d})"
    return [
        f"# {a} / {b} campaign, first seen {date(rng, 2023)}",
        test,
        f"describe {name}  {a.capitalize()} spam with {b} lure",
        f"score    {name}  {score}",
        "",
    ]


def rules_release_1(rng, count):
    return [make_rule(rng, n) for n in range(count)]


def rules_release_2(rng, rules, count):
    out = []
    number = count
    for rule in rules:
        roll = rng.random()
        if roll < 0.01:
            continue  # retired
        rule = list(rule)
        if roll < 0.05:
            name = rule[3].split()[1]
            rule[3] = f"score    {name}  {rng.uniform(-1.5, 4.5):.3f}"  # re-scored
        elif roll < 0.06:
            rule[1] = rule[1].replace("\\b", "\\b(?:re:\\s*)?", 1)  # widened pattern
        out.append(rule)
        if rng.random() < 0.02:
            out.append(make_rule(rng, number))  # new rule next to its family
            number += 1
    return out


def render_rules(rules, release):
    head = [f"# NOL anti-spam rules, release {release}", "# generated sample data", ""]
    return ("\n".join(head + [line for rule in rules for line in rule]) + "\n").encode()


# ---- Line lists --------------------------------------------------------------------------

def senders(rng, count):
    entries = set()
    while len(entries) < count:
        if rng.random() < 0.7:
            entries.add(f"{word(rng)}{rng.randint(1, 9999)}@{domain(rng)}")
        else:
            entries.add(f"*@{domain(rng)}")
    return sorted(entries)


def render_senders(entries, seed, new=frozenset()):
    lines = []
    for e in entries:
        # Each entry keeps its own annotation from release to release.
        rng = random.Random(seed ^ zlib.crc32(e.encode()))
        added = "2024-06-07" if e in new else date(rng)
        lines.append(f"{e:<48} # added {added} src={rng.choice(SOURCES)}")
    return ("\n".join(lines) + "\n").encode()


def url_pattern(rng):
    path = rng.choice(["promo", "win", "claim", "verify", "login", "track", "unsubscribe"])
    return f"^https?://([a-z0-9-]+\\.)*{word(rng)}\\.{rng.choice(TLDS)}/(?:{path}|{word(rng, (1, 2))})/"


def ip_rows(rng, count):
    rows = []
    for _ in range(count):
        net = f"{rng.randint(1, 223)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}.0/{rng.choice([24, 24, 22, 20])}"
        rows.append([net, f"{rng.uniform(-9, 0):.1f}", str(rng.randint(1000, 65000)), date(rng)])
    return sorted(rows)


def render_csv(rows):
    lines = ["network,score,asn,last_seen"] + [",".join(r) for r in rows]
    return ("\n".join(lines) + "\n").encode()


# ---- Signature table ---------------------------------------------------------------------

def signatures(rng, count):
    return sorted((rng.randbytes(16), rng.randint(1, 2**31), rng.randint(0, 0xFFFF),
                   rng.randint(1, 1000)) for _ in range(count))


def render_signatures(records):
    out = bytearray(b"NOLSIG01" + struct.pack("<I", len(records)))
    for digest, ident, flags, weight in records:
        out += digest + struct.pack("<IHH", ident, flags, weight)
    return bytes(out)


# ---- Releases ----------------------------------------------------------------------------

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="folder that receives release-1/ and release-2/")
    parser.add_argument("--scale", type=float, default=1.0, help="size factor (1.0: about 4 MB)")
    args = parser.parse_args()
    rng = random.Random(SEED)
    scale = args.scale
    one = os.path.join(args.out, "release-1")
    two = os.path.join(args.out, "release-2")

    count = int(9000 * scale)
    rules = rules_release_1(rng, count)
    write(one, "antispam_rules.cf", render_rules(rules, "2024.06.01"))
    write(two, "antispam_rules.cf", render_rules(rules_release_2(rng, rules, count), "2024.06.08"))

    blocked = senders(rng, int(16000 * scale))
    seed = rng.randint(0, 2**32)
    kept = [e for e in blocked if rng.random() > 0.02]  # expired entries drop out
    added = senders(rng, int(900 * scale))
    write(one, "sender_blocklist.txt", render_senders(blocked, seed))
    fresh = frozenset(added) - frozenset(blocked)
    write(two, "sender_blocklist.txt", render_senders(sorted(set(kept) | fresh), seed, fresh))

    urls = [url_pattern(rng) for _ in range(int(9000 * scale))]
    urls2 = []
    for u in urls:
        roll = rng.random()
        if roll < 0.015:
            continue
        urls2.append(u.replace("promo", "promo2") if roll < 0.03 else u)
        if rng.random() < 0.03:
            urls2.append(url_pattern(rng))
    write(one, "url_patterns.txt", ("\n".join(urls) + "\n").encode())
    write(two, "url_patterns.txt", ("\n".join(urls2) + "\n").encode())

    rows = ip_rows(rng, int(9000 * scale))
    rows2 = [[r[0], f"{float(r[1]) + rng.uniform(-0.5, 0.5):.1f}", r[2], "2024-06-07"]
             if rng.random() < 0.08 else r for r in rows]
    write(one, "ip_reputation.csv", render_csv(rows))
    write(two, "ip_reputation.csv", render_csv(rows2))

    sigs = signatures(rng, int(26000 * scale))
    sigs2 = sorted([s for s in sigs if rng.random() > 0.01] + signatures(rng, int(1200 * scale)))
    write(one, "signatures.bin", render_signatures(sigs))
    write(two, "signatures.bin", render_signatures(sigs2))

    phishing = sorted({domain(rng) for _ in range(int(6000 * scale))})
    write(two, "phishing_domains.txt", ("\n".join(phishing) + "\n").encode())


if __name__ == "__main__":
    main()
