"""`korvax convert SRC... -o DIR [--scheduler ADDRESS] [options]`: the korvax
tool runs this module (python3 -m korvax._convert_cli ARGS...) with its own
arguments, and it converts the files with korvax.dask.convert. Exit status
as the tool's: 0 every file converted or skipped, 1 wrong arguments, 2 no
file to convert or no Dask, 3 some file failed."""

from __future__ import annotations

import argparse
import os
import sys

EXIT_USAGE, EXIT_FILE, EXIT_CODING = 1, 2, 3


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write(f"korvax: {message}\n")
        sys.exit(EXIT_USAGE)


def _parser():
    parser = _Parser(prog="korvax convert", description="Converts pictures (PNG, TIFF, JPEG, PNM, PGX) to JP2 files "
                     "on a Dask scheduler: threads here, or the cluster at --scheduler.")
    parser.add_argument("sources", nargs="+", metavar="SRC", help="files, folders or globs")
    parser.add_argument("-o", "--output", required=True, metavar="DIR", help="folder of the JP2 files")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler (tcp://HOST:PORT)")
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--lossless", action="store_true", help="every coding pass (the default)")
    target.add_argument("--bpp", metavar="B[,B...]", help="bits per pixel, one value per layer")
    target.add_argument("-r", "--rate", type=int, metavar="N", help="the tool's rate")
    target.add_argument("--psnr", type=float, metavar="DB", help="the smallest file reaching DB")
    parser.add_argument("--irreversible", action="store_true", help="the 9/7 wavelet")
    parser.add_argument("--levels", type=int, metavar="N")
    parser.add_argument("--layers", type=int, metavar="N")
    parser.add_argument("--tile", metavar="WxH")
    parser.add_argument("--order", metavar="ORDER")
    parser.add_argument("--overwrite", action="store_true", help="convert again where valid JP2 files are")
    parser.add_argument("--threads", type=int, metavar="N", help="codec threads of each conversion")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress and no table (errors still)")
    return parser


def _encode_options(args):
    options = {}
    if args.bpp is not None:
        try:
            values = [float(v) for v in args.bpp.split(",")]
        except ValueError:
            raise SystemExit(_usage(f"--bpp takes numbers separated by commas, not {args.bpp!r}")) from None
        options["bpp"] = values if len(values) > 1 else values[0]
    for name in ("rate", "psnr", "levels", "layers", "order"):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    if args.lossless:
        options["lossless"] = True
    if args.irreversible:
        options["irreversible"] = True
    if args.tile is not None:
        width, _, height = args.tile.lower().partition("x")
        try:
            options["tile"] = (int(width), int(height or width))
        except ValueError:
            raise SystemExit(_usage(f"--tile takes WxH, not {args.tile!r}")) from None
    return options


def _usage(message):
    sys.stderr.write(f"korvax: {message}\n")
    return EXIT_USAGE


def main(argv=None):
    args = _parser().parse_args(argv)
    options = _encode_options(args)
    if args.threads is not None:
        os.environ["KORVAX_THREADS"] = str(args.threads)
    try:
        import korvax.dask
    except ImportError as error:
        sys.stderr.write(f"korvax: convert needs Dask in {sys.executable} ({error}; Debian: python3-dask, "
                         "and python3-distributed for --scheduler)\n")
        return EXIT_FILE
    client = None
    if args.scheduler:
        try:
            from distributed import Client
        except ImportError as error:
            sys.stderr.write(f"korvax: --scheduler needs distributed ({error}; Debian: python3-distributed)\n")
            return EXIT_FILE
        try:
            client = Client(args.scheduler, timeout="30s")
        except (OSError, TimeoutError) as error:
            sys.stderr.write(f"korvax: no Dask scheduler at {args.scheduler}: {error}\n")
            return EXIT_FILE
    try:
        results = korvax.dask.convert(args.sources, args.output, client=client,
                                      progress=False if args.quiet else None, overwrite=args.overwrite,
                                      **options)
    except (TypeError, ValueError) as error:
        return _usage(str(error))
    finally:
        if client is not None:
            client.close()
    if not results:
        sys.stderr.write("korvax: no files to convert in " + " ".join(args.sources) + "\n")
        return EXIT_FILE
    if not args.quiet:
        print(results.table())
    for failed in results.failed():
        sys.stderr.write(f"korvax: {failed.source}: {failed.error}\n")
    return EXIT_CODING if results.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
