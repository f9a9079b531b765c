#!/usr/bin/env python3
"""Extracts a ZIP archive into a folder, checking every entry's CRC.

Usage: read_zip.py ARCHIVE FOLDER. Exit status 0 when every entry was read
back, 2 when the file is no readable ZIP (a truncated archive, for one).
"""
import sys
import zipfile


def main():
    archive, folder = sys.argv[1], sys.argv[2]
    try:
        with zipfile.ZipFile(archive) as z:
            if z.testzip() is not None:
                return 2
            z.extractall(folder)
    except Exception as error:  # BadZipFile, zlib.error, EOFError, OSError...
        print(f"read_zip: {archive}: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
