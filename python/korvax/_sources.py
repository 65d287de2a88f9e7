"""Files by path or by URL: a local path opens with open(), a URL with a
scheme ("file://", "memory://", "s3://" ...) through fsspec, with its
storage options. A Source is a plain tuple, so that Dask graphs can carry it
to other processes: it names the file and never holds an open handle."""

from __future__ import annotations

import os


def _is_url(text):
    scheme, separator, _ = text.partition("://")
    return bool(separator) and scheme.replace("+", "").replace("-", "").replace(".", "").isalnum()


def make_source(path_or_url, storage_options=None):
    """(path_or_url, storage options as sorted pairs): local paths made
    absolute, so that workers in other folders find them."""
    if isinstance(path_or_url, os.PathLike):
        path_or_url = os.fspath(path_or_url)
    if isinstance(path_or_url, bytes):
        path_or_url = os.fsdecode(path_or_url)
    if not isinstance(path_or_url, str):
        raise TypeError(f"expected a path or URL, not {type(path_or_url).__name__}")
    options = tuple(sorted((storage_options or {}).items()))
    if not _is_url(path_or_url):
        if options:
            raise TypeError("storage_options go with a URL (such as s3://...), not a local path")
        path_or_url = os.path.abspath(path_or_url)
    return (path_or_url, options)


def open_source(source):
    """A binary file object of the source, to be used in a with statement."""
    path, options = source
    if not _is_url(path):
        return open(path, "rb")
    import fsspec  # only URLs need it

    return fsspec.open(path, "rb", **dict(options)).open()


def source_name(source):
    return source[0]
