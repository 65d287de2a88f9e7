"""The type hints of korvax/__init__.pyi describe the functions as they are,
and help() shows documented functions."""

import ast
import inspect
import pathlib
import pydoc

import korvax

STUBS = pathlib.Path(korvax.__file__).with_name("__init__.pyi")


def stub_parameters():
    tree = ast.parse(STUBS.read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            a = node.args
            positional = [(p.arg, "positional") for p in a.args]
            keywords = [(p.arg, "keyword") for p in a.kwonlyargs]
            defaults = [None] * (len(a.args) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
            kw_defaults = [ast.literal_eval(d) if d is not None else None for d in a.kw_defaults]
            found[node.name] = [(name, kind, default) for (name, kind), default
                                in zip(positional + keywords, defaults + kw_defaults)]
            if a.kwarg is not None:
                found[node.name].append((a.kwarg.arg, "var_keyword", None))
    return found


def runtime_parameters(function):
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.KEYWORD_ONLY: "keyword",
             inspect.Parameter.VAR_KEYWORD: "var_keyword"}
    return [(p.name, kinds[p.kind], None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(function).parameters.values()]


def test_stubs_match_the_functions():
    stubs = stub_parameters()
    classes = ("Error", "PartialDecodeWarning", "__version__")
    assert sorted(stubs) == sorted(name for name in korvax.__all__ if name not in classes)
    for name, parameters in stubs.items():
        assert parameters == runtime_parameters(getattr(korvax, name)), name


def test_help_shows_signatures_and_documentation():
    text = pydoc.render_doc(korvax.decode, renderer=pydoc.plaintext)
    assert "decode(source, reduce=0, region=None, layers=None, strict=False)" in text
    for name in korvax.__all__:
        assert inspect.getdoc(getattr(korvax, name)), name
    assert "reason" in inspect.getdoc(korvax.Error)
