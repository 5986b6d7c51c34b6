"""What a built binary links and defines, as the loader and the linker see it."""

import re
import subprocess


def linked_libraries(path):
    """Every library the loader maps with the file, its own needs and theirs (ldd)."""
    result = subprocess.run(["ldd", path], capture_output=True, text=True, check=True)
    return [line.split()[0] for line in result.stdout.splitlines() if line.strip()]


def needed_libraries(path):
    """The NEEDED entries of the file's dynamic section: what the loader maps with it."""
    result = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)


def defined_symbols(path, dynamic):
    """The names the file defines: those it exports (`dynamic`), or its whole symbol table, which
    a stripped file does not have."""
    command = ["nm", "--defined-only", "--format=posix"] + (["-D"] if dynamic else []) + [path]
    result = subprocess.run(command, capture_output=True, text=True)
    if not dynamic and "no symbols" in result.stderr:
        return []
    result.check_returncode()
    return [line.split()[0] for line in result.stdout.splitlines() if line.strip()]
