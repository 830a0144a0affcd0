"""Fingerprints of values and of code, as 16-byte xxh3-128 digests.

Values are hashed by content and tagged by type (``1``, ``"1"``, ``1.0`` and
``True`` differ), with no depth limit: builtin containers are walked with an
explicit stack, each container hashing the digests of its items (sets and
dicts sorted by those digests, so neither iteration order nor the hash seed
matters), and a container met again on its own path stands for a cycle. NumPy
arrays hash their dtype, shape and bytes through the buffer protocol; pandas
objects their values, index, columns and dtypes; functions and classes their
code; anything else its pickle (protocol 5), with the sets, arrays, functions
and classes inside it replaced by their own fingerprints.

Code is hashed from the compiled code object (nested ones too), defaults,
closure values and the module globals the code names, recursively through
the user's own functions, classes and modules; an installed package counts by
its name and version.
"""

from __future__ import annotations

import functools
import importlib.metadata
import io
import os
import pickle
import struct
import sys
import sysconfig
import types
import weakref
from collections.abc import Callable, Iterable
from typing import Any

import xxhash

_PYTHON = b"python %d.%d" % sys.version_info[:2]
_digest = xxhash.xxh3_128_digest
_hasher = xxhash.xxh3_128


# Code object id -> (a weak reference to it, its digest).
_code_digests: dict[int, tuple[weakref.ref[types.CodeType], bytes]] = {}


class Unfingerprintable(Exception):
    """A value or a piece of code whose fingerprint cannot be computed; the
    message says what and why."""


def digest_bytes(data: bytes | memoryview) -> bytes:
    return _digest(data)


# Exact types hashed from their own bytes.
def _int(value: int) -> bytes:
    return _digest(b"i%d" % value)


def _float(value: float) -> bytes:
    return _digest(b"f" + struct.pack("<d", value))


def _str(value: str) -> bytes:
    return _digest(b"s" + value.encode("utf-8", "surrogatepass"))


def _bytes(tag: bytes, value: Any) -> bytes:
    hasher = _hasher(tag)
    hasher.update(value)
    return hasher.digest()


_SCALARS: dict[type, Callable[[Any], bytes]] = {
    type(None): lambda value: _digest(b"N"),
    bool: lambda value: _digest(b"b1" if value else b"b0"),
    int: _int,
    float: _float,
    complex: lambda value: _digest(b"c" + struct.pack("<dd", value.real, value.imag)),
    str: _str,
    bytes: lambda value: _bytes(b"y", value),
    bytearray: lambda value: _bytes(b"a", value),
    type(Ellipsis): lambda value: _digest(b"E"),
}

_CONTAINERS: dict[type, bytes] = {list: b"L", tuple: b"T", dict: b"D", set: b"S", frozenset: b"F"}

# Where installed code lives: a module under one of these counts by its package's version.
_INSTALLED_ROOTS = tuple(
    sorted(
        {
            os.path.realpath(path) + os.sep
            for name in ("stdlib", "platstdlib", "purelib", "platlib")
            if (path := sysconfig.get_paths().get(name))
        }
        | {os.path.realpath(path) + os.sep for path in sys.path if "site-packages" in path or "dist-packages" in path}
    )
)


_versions: dict[str, str | None] = {}
_distributions: dict[str, list[str]] = {}


def installed_version(top: str) -> str | None:
    """The name and version of the installed package of top-level module
    ``top``, or None for the user's own code (found once per process)."""
    try:
        return _versions[top]
    except KeyError:
        found = _versions[top] = _installed_version(top)
        return found


def _installed_version(top: str) -> str | None:
    if top in sys.builtin_module_names or top in sys.stdlib_module_names or top == "builtins":
        return _PYTHON.decode()
    module = sys.modules.get(top)
    file = getattr(module, "__file__", None)
    if file is None:
        paths = list(getattr(module, "__path__", []) or [])
        if not paths:
            return None
        file = paths[0]
    real = os.path.realpath(file)
    if not real.startswith(_INSTALLED_ROOTS):
        return None
    if not _distributions:
        _distributions.update(importlib.metadata.packages_distributions())
    names = _distributions.get(top, [])
    for name in names:
        try:
            return f"{name}=={importlib.metadata.version(name)}"
        except importlib.metadata.PackageNotFoundError:
            continue
    version = getattr(module, "__version__", None)
    return f"{top}=={version}" if isinstance(version, str) else f"{top} ({_PYTHON.decode()})"


def _module_version(name: str | None) -> str | None:
    if not name:
        return None
    return installed_version(name.partition(".")[0])


def _code_names(code: types.CodeType) -> set[str]:
    """The names a code object and the code nested in it look up."""
    names = set(code.co_names)
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            names |= _code_names(const)
    return names


class Fingerprinter:
    """Computes fingerprints, each object once: one per run, since globals,
    closures and values may change between runs."""

    def __init__(self) -> None:
        self._memo: dict[int, bytes] = {}
        self._kept: list[Any] = []  # keeps memoised objects alive, so that their ids stay theirs
        self._active: dict[int, int] = {}  # code being fingerprinted -> its depth, for recursion
        self._parts: dict[int, dict[str, bytes]] = {}

    # -- values ---------------------------------------------------------------

    def value(self, root: Any) -> bytes:
        """The digest of ``root``'s content; Unfingerprintable when it has none."""
        leaf = self._leaf(root)
        if leaf is not None:
            return leaf
        memo = self._memo
        # Each frame: [object, tag, children, next child, child digests, cyclic]
        stack: list[list[Any]] = [self._frame(root)]
        on_path = {id(root): 0}
        while True:
            frame = stack[-1]
            children = frame[2]
            if frame[3] < len(children):
                child = children[frame[3]]
                frame[3] += 1
                digest = self._leaf(child)
                if digest is None:
                    at = on_path.get(id(child))
                    if at is not None:
                        digest = _digest(b"R%d" % (len(stack) - at))
                        frame[5] = True
                    else:
                        digest = memo.get(id(child))
                        if digest is None:
                            on_path[id(child)] = len(stack)
                            stack.append(self._frame(child))
                            continue
                frame[4].append(digest)
                continue
            digest = self._finish(frame)
            stack.pop()
            del on_path[id(frame[0])]
            if not frame[5]:  # a digest that refers to its path holds on that path only
                memo[id(frame[0])] = digest
                self._kept.append(frame[0])
            if not stack:
                return digest
            stack[-1][4].append(digest)
            stack[-1][5] = stack[-1][5] or frame[5]

    @staticmethod
    def _frame(obj: Any) -> list[Any]:
        tag = _CONTAINERS[type(obj)]
        if tag == b"D":
            children: list[Any] = []
            for key, item in obj.items():
                children.append(key)
                children.append(item)
        else:
            children = list(obj)
        return [obj, tag, children, 0, [], False]

    @staticmethod
    def _finish(frame: list[Any]) -> bytes:
        tag, digests = frame[1], frame[4]
        if tag == b"D":
            digests = sorted(_digest(digests[i] + digests[i + 1]) for i in range(0, len(digests), 2))
        elif tag in (b"S", b"F"):
            digests = sorted(digests)
        hasher = _hasher(tag + b"%d:" % len(digests))
        for digest in digests:
            hasher.update(digest)
        return hasher.digest()

    def _leaf(self, obj: Any) -> bytes | None:
        """The digest of anything but a builtin container (None for those)."""
        kind = type(obj)
        scalar = _SCALARS.get(kind)
        if scalar is not None:
            return scalar(obj)
        if kind in _CONTAINERS:
            return None
        known = self._memo.get(id(obj))
        if known is not None:
            return known
        digest = self._special(obj)
        if digest is None:
            digest = self._pickled(obj)
        self._memo[id(obj)] = digest
        self._kept.append(obj)
        return digest

    def _special(self, obj: Any) -> bytes | None:
        """The digest of an array, a pandas object or code; None for anything else."""
        kind = type(obj)
        numpy = sys.modules.get("numpy")
        if numpy is not None and kind is numpy.ndarray and not obj.dtype.hasobject:
            head = b"np%s|%s|%r|" % (obj.dtype.str.encode(), repr(obj.dtype.descr).encode(), obj.shape)
            data = obj if obj.flags.c_contiguous else numpy.ascontiguousarray(obj)
            hasher = _hasher(head)
            hasher.update(memoryview(data).cast("B") if data.size else b"")
            return hasher.digest()
        pandas = sys.modules.get("pandas")
        if pandas is not None and isinstance(obj, (pandas.DataFrame, pandas.Series, pandas.Index)):
            return self._pandas(obj, pandas)
        if isinstance(obj, (types.FunctionType, types.MethodType, type, types.ModuleType, functools.partial)) or (
            isinstance(obj, (types.BuiltinFunctionType, types.MethodWrapperType, types.WrapperDescriptorType))
        ):
            return self.code(obj)
        return None

    def _pandas(self, obj: Any, pandas: Any) -> bytes:
        def column(values: Any) -> bytes:
            # Numbers and datetimes by their bytes; anything else item by item,
            # so that 1 and "1" in an object column differ.
            if values.dtype.kind in "biufcmM" and not hasattr(values, "cat"):
                array = values.to_numpy()
                if type(array) is sys.modules["numpy"].ndarray and not array.dtype.hasobject:
                    return self.value(array)
            return self.value(list(values.tolist()))

        parts: list[bytes] = [_str(type(obj).__qualname__)]
        if isinstance(obj, pandas.Index):
            parts += [_str(str(obj.dtype)), self.value(list(obj.names)), column(obj)]
        elif isinstance(obj, pandas.Series):
            parts += [_str(str(obj.dtype)), self.value(obj.name), self.value(obj.index), column(obj)]
        else:
            parts += [self.value(obj.columns), self.value(obj.index)]
            for at in range(obj.shape[1]):
                series = obj.iloc[:, at]
                parts += [_str(str(series.dtype)), column(series)]
        return _digest(b"pd" + b"".join(parts))

    def _pickled(self, obj: Any) -> bytes:
        hasher = _hasher(b"p" + _qualified(type(obj)).encode())
        stream = _HashingStream(hasher)
        try:
            _DigestPickler(stream, self, obj).dump(obj)
        except Unfingerprintable:
            raise
        except (Exception, RecursionError) as error:
            raise Unfingerprintable(f"a {_qualified(type(obj))} that cannot be pickled ({error})") from None
        return hasher.digest()

    # -- code -----------------------------------------------------------------

    def code(self, obj: Any, names: Iterable[str] = ()) -> bytes:
        """The digest of a function, method, class, module or other callable's
        code. ``names``: for a module, the attributes of it the referring code
        looks up."""
        key = id(obj)
        if not isinstance(obj, types.ModuleType):
            known = self._memo.get(key)
            if known is not None:
                return known
        if key in self._active:  # recursion: a function that reaches itself
            return _digest(b"cycle:" + _qualified(obj).encode())
        self._active[key] = len(self._active)
        try:
            digest = self._code(obj, names)
        finally:
            del self._active[key]
        if not isinstance(obj, types.ModuleType):
            self._memo[key] = digest
            self._kept.append(obj)
        return digest

    def _code(self, obj: Any, names: Iterable[str]) -> bytes:
        if isinstance(obj, types.FunctionType):
            version = _module_version(obj.__module__)
            if version is not None:
                return _digest(b"fn " + _qualified(obj).encode() + b" " + version.encode())
            parts = self.function_parts(obj)
            return _digest(b"fn" + b"".join(name.encode() + b"=" + digest for name, digest in sorted(parts.items())))
        if isinstance(obj, types.MethodType):
            return _digest(b"method" + self.code(obj.__func__) + self.value(obj.__self__))
        if isinstance(obj, functools.partial):
            return _digest(
                b"partial" + self.code(obj.func) + self.value(obj.args) + self.value(dict(obj.keywords))
            )
        if isinstance(obj, types.ModuleType):
            version = installed_version(obj.__name__.partition(".")[0])
            if version is not None:
                return _digest(b"module " + obj.__name__.encode() + b" " + version.encode())
            pieces = [b"module " + obj.__name__.encode()]
            for name in sorted(set(names)):
                if name in vars(obj):
                    pieces.append(name.encode() + b"=" + self._global(vars(obj)[name], names))
            return _digest(b"|".join(pieces))
        if isinstance(obj, type):
            return self._class(obj)
        if isinstance(obj, (types.BuiltinFunctionType, types.MethodWrapperType, types.WrapperDescriptorType)):
            owner = getattr(obj, "__self__", None)
            module = getattr(obj, "__module__", None) or getattr(type(owner), "__module__", None)
            version = _module_version(module) or _PYTHON.decode()
            extra = b""
            if owner is not None and not isinstance(owner, types.ModuleType):
                extra = self.value(owner)
            return _digest(b"builtin " + _qualified(obj).encode() + b" " + version.encode() + extra)
        # A callable object: its class's code and its own state.
        return _digest(b"callable" + self.code(type(obj)) + self._pickled(obj))

    def _class(self, cls: type) -> bytes:
        version = _module_version(cls.__module__)
        head = b"class " + _qualified(cls).encode()
        if version is not None:
            return _digest(head + b" " + version.encode())
        parts = [head]
        for base in cls.__mro__[1:]:
            if _module_version(base.__module__) is None:
                parts.append(self.code(base))
        for name, member in sorted(vars(cls).items()):
            plain = not isinstance(member, (types.FunctionType, staticmethod, classmethod, property))
            if plain and ((name.startswith("__") and name.endswith("__")) or name.startswith("_abc_")):
                continue  # the class's own bookkeeping, not its code
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if isinstance(member, property):
                member = (member.fget, member.fset, member.fdel)
            try:
                parts.append(name.encode() + b"=" + self._global(member, ()))
            except Unfingerprintable as error:
                raise Unfingerprintable(f"class {cls.__qualname__}, attribute {name!r}: {error}") from None
        return _digest(b"|".join(parts))

    def _global(self, obj: Any, names: Iterable[str]) -> bytes:
        """A name code refers to: code by its code, anything else by its value."""
        if isinstance(obj, types.ModuleType):
            return self.code(obj, names)
        return self.value(obj)

    def function_parts(self, function: types.FunctionType) -> dict[str, bytes]:
        """The fingerprint of a function by part, for telling what changed:
        'code', 'defaults', "closure 'x'", "global 'x'"."""
        known = self._parts.get(id(function))
        if known is None:
            known = self._parts[id(function)] = self._function_parts(function)
            self._kept.append(function)
        return dict(known)

    def _function_parts(self, function: types.FunctionType) -> dict[str, bytes]:
        code = function.__code__
        parts = {
            "code": self._code_digest(code),
            "defaults": self.value((function.__defaults__, function.__kwdefaults__)),
        }
        cells = function.__closure__ or ()
        for name, cell in zip(code.co_freevars, cells):
            try:
                content = cell.cell_contents
            except ValueError:  # an empty cell
                parts[f"closure {name!r}"] = _digest(b"empty cell")
                continue
            try:
                parts[f"closure {name!r}"] = self.value(content)
            except Unfingerprintable as error:
                raise Unfingerprintable(f"closure variable {name!r} of {function.__qualname__}: {error}") from None
        names = _code_names(code)
        space = function.__globals__
        for name in sorted(names):
            if name not in space:
                continue
            try:
                parts[f"global {name!r}"] = self._global(space[name], names)
            except Unfingerprintable as error:
                raise Unfingerprintable(f"global {name!r} of {function.__qualname__}: {error}") from None
        return parts

    def _code_digest(self, code: types.CodeType) -> bytes:
        """The digest of a code object, kept with it for the process's life
        (a code object never changes)."""
        known = _code_digests.get(id(code))
        if known is not None and known[0]() is code:
            return known[1]
        digest = _digest(_PYTHON + self._code_object(code))
        key = id(code)

        def forget(_: object) -> None:
            _code_digests.pop(key, None)

        _code_digests[key] = (weakref.ref(code, forget), digest)
        return digest

    def _code_object(self, code: types.CodeType) -> bytes:
        consts = []
        for const in code.co_consts:
            consts.append(self._code_object(const) if isinstance(const, types.CodeType) else self.value(const))
        head = repr(
            (
                code.co_name,
                code.co_qualname,
                code.co_argcount,
                code.co_posonlyargcount,
                code.co_kwonlyargcount,
                code.co_flags,
                code.co_names,
                code.co_varnames,
                code.co_freevars,
                code.co_cellvars,
            )
        ).encode()
        return _digest(b"co" + head + code.co_code + b"".join(consts))


def _qualified(obj: Any) -> str:
    module = getattr(obj, "__module__", None) or ""
    name = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None) or type(obj).__qualname__
    return f"{module}.{name}"


class _HashingStream(io.RawIOBase):
    """A file that hashes what is written to it."""

    def __init__(self, hasher: Any) -> None:
        self._hasher = hasher

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        self._hasher.update(data)
        return len(data) if not isinstance(data, memoryview) else data.nbytes


class _DigestPickler(pickle.Pickler):
    """Pickles an object for its fingerprint, the parts of it whose pickle
    would not show their content (sets, in hash-seed order; functions and
    classes, by name only; arrays) replaced by their own fingerprints."""

    def __init__(self, stream: Any, fingerprinter: Fingerprinter, root: Any) -> None:
        super().__init__(stream, protocol=5, buffer_callback=self._buffer)
        self._fingerprinter = fingerprinter
        self._root = root
        self._stream = stream

    def _buffer(self, buffer: pickle.PickleBuffer) -> bool:
        self._stream.write(buffer.raw())
        return False

    def persistent_id(self, obj: Any) -> Any:
        if obj is self._root:
            return None
        kind = type(obj)
        if kind in _SCALARS or kind is list or kind is tuple or kind is dict:
            return None
        if kind is set or kind is frozenset:
            return ("quillrun-digest", self._fingerprinter.value(obj))
        digest = self._fingerprinter._special(obj)
        return None if digest is None else ("quillrun-digest", digest)
