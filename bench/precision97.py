#!/usr/bin/env python3
"""Precision of two builds' 9/7 decodes: for each lossy file of the shared
data, decodes it with the old and the new korvax tool and prints the largest
difference between the two decodes and each one's mean squared error against
the source image (interop-c's .source files, or the photo of bench/ the
manifest names) or else the reference decode.

Usage: bench/precision97.py OLD_TOOL NEW_TOOL [SHARED_DIR]
"""
import os
import struct
import subprocess
import sys
import tempfile


def read_pnm(path):
    data = open(path, 'rb').read()
    fields, i = [], 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b'#':
            while data[i:i + 1] != b'\n':
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    body = data[i + 1:]
    if int(fields[3]) > 255:
        return list(struct.unpack('>%dH' % (len(body) // 2), body))
    return list(body)


def read_pgx(path):
    data = open(path, 'rb').read()
    end = data.index(b'\n')
    head = data[:end].split()
    endian = '>' if head[1] == b'ML' else '<'
    sign, depth = head[2], head[3]
    if sign in (b'+', b'-'):
        depth = head[3]
    else:
        sign, depth = b'+', head[2]
    signed = sign == b'-'
    bits = int(depth.lstrip(b'+-'))
    size = 1 if bits <= 8 else 2
    body = data[end + 1:]
    code = {1: 'b' if signed else 'B', 2: 'h' if signed else 'H'}[size]
    return list(struct.unpack(endian + code * (len(body) // size), body))


def decode(tool, path, out):
    subprocess.run([tool, 'decode', '-q', path, out], check=True, capture_output=True)


def mse(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)


def main():
    old, new = sys.argv[1], sys.argv[2]
    shared = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), '..', '..', 'shared')
    cases = []
    for folder in ('interop', 'interop-c'):
        # A whole photo of bench/ named as a file's source is its source too.
        photos = {}
        manifest = os.path.join(shared, folder, 'MANIFEST.tsv')
        if os.path.exists(manifest):
            for line in open(manifest).read().splitlines()[1:]:
                fields = line.split('\t')
                if len(fields) > 1 and os.path.exists(os.path.join(shared, 'bench', fields[1])):
                    photos[fields[0]] = os.path.join(shared, 'bench', fields[1])
        for name in sorted(os.listdir(os.path.join(shared, folder))):
            if name.endswith('.j2k') and 'irr97' in name:
                stem = os.path.join(shared, folder, name[:-4])
                ext = '.pgm' if os.path.exists(stem + '.pgm') else '.ppm'
                source = stem + '.source' + ext
                if not os.path.exists(source):
                    source = photos.get(name[:-4], stem + ext)
                cases.append((os.path.join(folder, name), ext, source, None))
    for folder in ('conformance', 'conformance-b'):
        tolerances = os.path.join(shared, folder, 'TOLERANCES.tsv')
        refs = {}
        for line in open(tolerances).read().splitlines()[1:]:
            f = line.split('\t')
            refs.setdefault(f[0], []).append(os.path.join(shared, folder, f[2]))
        for name, pgx in sorted(refs.items()):
            cases.append((os.path.join(folder, name), '.pgx', None, pgx))
    print('%-52s %8s %12s %12s %s' % ('file', 'max diff', 'mse old', 'mse new', 'against'))
    with tempfile.TemporaryDirectory() as work:
        for path, ext, reference, pgx in cases:
            full = os.path.join(shared, path)
            try:
                if pgx is None:
                    decode(old, full, os.path.join(work, 'old' + ext))
                    decode(new, full, os.path.join(work, 'new' + ext))
                    a = read_pnm(os.path.join(work, 'old' + ext))
                    b = read_pnm(os.path.join(work, 'new' + ext))
                    r = read_pnm(reference)
                    against = 'reference' if reference == os.path.join(shared, path[:-4]) + ext else 'source'
                else:
                    a, b, r = [], [], []
                    os.makedirs(os.path.join(work, 'o'), exist_ok=True)
                    os.makedirs(os.path.join(work, 'n'), exist_ok=True)
                    subprocess.run([old, 'decode', '-q', '-o', os.path.join(work, 'o'), '-f', 'pgx', full], check=True, capture_output=True)
                    subprocess.run([new, 'decode', '-q', '-o', os.path.join(work, 'n'), '-f', 'pgx', full], check=True, capture_output=True)
                    stem = os.path.basename(path)[:-4]
                    for c, ref in enumerate(pgx):
                        for side, out in (('o', a), ('n', b)):
                            files = sorted(f for f in os.listdir(os.path.join(work, side)) if f.startswith(stem))
                            out += read_pgx(os.path.join(work, side, files[c] if len(files) > 1 else files[0]))
                        r += read_pgx(ref)
                    against = 'reference'
                    for side in ('o', 'n'):
                        for f in os.listdir(os.path.join(work, side)):
                            os.remove(os.path.join(work, side, f))
            except (subprocess.CalledProcessError, ValueError, IndexError) as e:
                print('%-52s skipped (%s)' % (path, type(e).__name__))
                continue
            if len(a) != len(b) or len(a) != len(r):
                print('%-52s sizes differ' % path)
                continue
            diff = max(abs(x - y) for x, y in zip(a, b))
            print('%-52s %8d %12.5f %12.5f %s' % (path, diff, mse(a, r), mse(b, r), against))


if __name__ == '__main__':
    main()
