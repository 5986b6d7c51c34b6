#!/usr/bin/env python3
"""Writes a synthetic monorepo for timing the repository map.

    bench/gen_repo_tree.py OUT_DIR FILES [--seed N]

About FILES files (the skipped folders come on top): script packages (ts, tsx, js, mjs) with
relative imports, requires and dynamic imports, Rust crates with mod and use lines, Python
services with relative and absolute imports, some Go, and files that are never read (Markdown,
JSON, images). Most imports resolve; some point at nothing. A few source files are larger than
the 512 KiB scan limit. node_modules, .git, dist and target folders hold files that the walk
must skip. The same seed gives the same tree.
"""

import argparse
import os
import random

FILLER_WORDS = ("value item result config state handler request response buffer index "
                "token stream cache entry record parser client server option target").split()


def words(rng, n):
    return " ".join(rng.choice(FILLER_WORDS) for _ in range(n))


def body_lines(rng, comment, lines):
    out = []
    for i in range(lines):
        if rng.random() < 0.15:
            out.append(f"{comment} {words(rng, rng.randint(3, 12))}")
        else:
            out.append(f"  const v{i} = compute('{words(rng, 2)}', {rng.randint(0, 999)});")
    return out


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.count = 0

    def write(self, rel, text, binary=False):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if binary else text.encode("utf-8"))
        self.count += 1


def script_package(tree, rng, name, files):
    """packages/<name>/src/<dir>/<file>.<ext> with an index per folder."""
    dirs = [f"d{i}" for i in range(max(1, files // 12))]
    paths = []
    for i in range(files):
        d = rng.choice(dirs)
        ext = rng.choices(["ts", "tsx", "js", "mjs"], [6, 2, 2, 1])[0]
        stem = "index" if rng.random() < 0.08 else f"m{i}"
        paths.append(f"src/{d}/{stem}.{ext}")
    paths = sorted(set(paths))
    for rel in paths:
        here = os.path.dirname(rel)
        lines = []
        if rng.random() < 0.5:
            lines.append(f"// {name}: {words(rng, rng.randint(4, 20))}")
            lines.append(f"// {words(rng, rng.randint(4, 20))}")
        for _ in range(rng.randint(1, 9)):
            target = rng.choice(paths)
            tdir, tfile = os.path.split(target)
            stem = tfile.rsplit(".", 1)[0]
            spec = os.path.relpath(os.path.join(tdir, stem), here)
            if stem == "index" and rng.random() < 0.5:
                spec = os.path.relpath(tdir, here)
            if not spec.startswith("."):
                spec = "./" + spec
            if rng.random() < 0.05:
                spec = "./missing/" + words(rng, 1)
            form = rng.random()
            if form < 0.7:
                lines.append(f"import {{ {words(rng, 1)} }} from '{spec}';")
            elif form < 0.8:
                lines.append(f"export * from \"{spec}\";")
            elif form < 0.9:
                lines.append(f"const m = require('{spec}');")
            else:
                lines.append(f"const lazy = () => import('{spec}');")
        lines.append("import React from 'react';")
        lines.append("")
        lines.append("export function main() {")
        lines += body_lines(rng, "//", rng.randint(10, 80))
        lines.append("}")
        tree.write(f"packages/{name}/{rel}", "\n".join(lines) + "\n")
    tree.write(f"packages/{name}/package.json", '{"name": "%s", "version": "1.0.0"}\n' % name)
    tree.write(f"packages/{name}/README.md", f"# {name}\n\n{words(rng, 30)}\n")
    return len(paths) + 2


def rust_crate(tree, rng, name, files):
    mods = [f"m{i}" for i in range(max(1, files - 1))]
    nested = set(rng.sample(mods, len(mods) // 4))
    lib = [f"//! {name}: {words(rng, 12)}"]
    for m in mods:
        lib.append(f"{'pub ' if rng.random() < 0.5 else ''}mod {m};")
    for m in rng.sample(mods, min(3, len(mods))):
        lib.append(f"use crate::{m}::Thing;")
    lib += ["", "pub fn run() {"] + body_lines(rng, "//", 20) + ["}"]
    tree.write(f"crates/{name}/src/lib.rs", "\n".join(lib) + "\n")
    for m in mods:
        rel = f"src/{m}/mod.rs" if m in nested else f"src/{m}.rs"
        lines = [f"// {words(rng, 10)}"]
        for _ in range(rng.randint(0, 5)):
            other = rng.choice(mods)
            anchor = rng.choice(["crate", "crate", "super", "self"])
            lines.append(f"use {anchor}::{other}::{{Alpha, Beta}};")
        if rng.random() < 0.2:
            lines.append("use crate::single;")
        lines += ["", "pub struct Thing;", "pub fn work() {"] + body_lines(rng, "//", rng.randint(10, 60)) + ["}"]
        tree.write(f"crates/{name}/{rel}", "\n".join(lines) + "\n")
    tree.write(f"crates/{name}/Cargo.toml", f'[package]\nname = "{name}"\n')
    return len(mods) + 2


def python_service(tree, rng, name, files):
    pkgs = [f"p{i}" for i in range(max(1, files // 10))]
    paths = []
    for p in pkgs:
        paths.append(f"{name}/{p}/__init__.py")
    for i in range(max(0, files - len(pkgs))):
        paths.append(f"{name}/{rng.choice(pkgs)}/mod{i}.py")
    for rel in paths:
        pkg = rel.split("/")[1]
        lines = ['"""' + words(rng, 8) + '"""'] if rng.random() < 0.5 else [f"# {words(rng, 9)}"]
        for _ in range(rng.randint(1, 6)):
            target = rng.choice(paths)
            tpkg, tfile = target.split("/")[1], target.split("/")[2]
            mod = tfile[:-3]
            form = rng.random()
            if form < 0.35 and tpkg == pkg and mod != "__init__":
                lines.append(f"from .{mod} import thing")
            elif form < 0.55 and mod != "__init__":
                lines.append(f"from ..{tpkg}.{mod} import thing")
            elif form < 0.85:
                lines.append(f"import {name}.{tpkg}" + (f".{mod}" if mod != "__init__" else ""))
            else:
                lines.append(f"from os import path")
        lines += ["", "def main():"] + ["    " + l.strip() for l in body_lines(rng, "#", rng.randint(10, 60))]
        tree.write(f"services/{rel}", "\n".join(lines) + "\n")
    return len(paths)


def skipped_folders(tree, rng, count):
    for i in range(count):
        kind = rng.choice(["node_modules/lib", ".git/objects", "dist", "target/debug", ".venv/lib"])
        tree.write(f"{kind}/f{i}.js", "import a from './b';\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("files", type=int)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    tree = Tree(args.out, rng)
    made = 0
    index = 0
    while made < args.files:
        roll = rng.random()
        size = rng.randint(20, 200)
        if roll < 0.55:
            made += script_package(tree, rng, f"pkg{index}", size)
        elif roll < 0.75:
            made += rust_crate(tree, rng, f"crate{index}", size // 2 + 2)
        elif roll < 0.93:
            made += python_service(tree, rng, f"svc{index}", size)
        else:
            for i in range(size // 4):
                tree.write(f"go/svc{index}/f{i}.go", f"package svc{index}\n\n// {words(rng, 8)}\nfunc F() {{}}\n")
                tree.write(f"assets/a{index}/img{i}.png", bytes(rng.randrange(256) for _ in range(600)), binary=True)
            made += 2 * (size // 4)
        index += 1
    for i in range(3):
        tree.write(f"packages/huge/big{i}.ts", "import x from './a';\n" + "// pad\n" * 100_000)
    skipped_folders(tree, rng, max(10, args.files // 50))
    print(f"{tree.count} files written under {args.out}")


if __name__ == "__main__":
    main()
