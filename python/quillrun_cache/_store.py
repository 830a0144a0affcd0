"""The cache's store: an SQLite index beside one value file per entry.

A value file is written under a temporary name and renamed into place before
its entry is committed, so a writer killed at any point leaves either no
entry or an entry whose file is complete. Each entry records its file's size
and checksum, checked on every load: a truncated or altered file is reported
and its entry dropped, never unpickled. Several processes may share one
store: SQLite serialises the index (write-ahead log, waiting for the lock),
file names are unique per write, and of two writers of one key the first
committed wins. Loading a value unpickles it, which runs code, so the store's
directory must be private to its user.
"""

from __future__ import annotations

import json
import os
import pickle
import sqlite3
import stat
import threading
import time
import uuid
import weakref
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any, NamedTuple

import xxhash

_SCHEMA = """
CREATE TABLE IF NOT EXISTS entries (
    key TEXT PRIMARY KEY,
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    checksum TEXT NOT NULL,
    outputs TEXT NOT NULL,
    used REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_by_use ON entries (used);
CREATE TABLE IF NOT EXISTS totals (id INTEGER PRIMARY KEY CHECK (id = 0), bytes INTEGER NOT NULL);
INSERT OR IGNORE INTO totals VALUES (0, 0);
CREATE TRIGGER IF NOT EXISTS entry_added AFTER INSERT ON entries
    BEGIN UPDATE totals SET bytes = bytes + new.size WHERE id = 0; END;
CREATE TRIGGER IF NOT EXISTS entry_removed AFTER DELETE ON entries
    BEGIN UPDATE totals SET bytes = bytes - old.size WHERE id = 0; END;
CREATE TABLE IF NOT EXISTS nodes (name TEXT PRIMARY KEY, key TEXT NOT NULL, parts TEXT NOT NULL);
"""

# A temporary file older than this was left by a writer that died.
_STALE_SECONDS = 3600.0

# How long a connection waits for another process's lock on the index.
_LOCK_SECONDS = 60.0

# SQLite's "busy" and "locked" result codes.
_BUSY_CODES = (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)

# SQLite's result codes for a file that is not a database, or a damaged one.
_DAMAGED_CODES = (sqlite3.SQLITE_NOTADB, sqlite3.SQLITE_CORRUPT)


def _set_up(connection: sqlite3.Connection) -> None:
    """Puts the index in write-ahead-log mode and makes its tables.

    Switching the log mode needs the database to itself, and SQLite does not
    wait for that the way it waits for a write lock: the switch, already
    reading, fails at once with "database is locked" while another
    connection holds the write lock or is switching too (waiting could
    deadlock them). Several processes opening a fresh store at once meet
    exactly there, so the switch is retried, with the same patience as any
    other lock."""
    deadline = time.monotonic() + _LOCK_SECONDS
    pause = 0.001
    while True:
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            break
        except sqlite3.OperationalError as error:
            if getattr(error, "sqlite_errorcode", None) not in _BUSY_CODES or time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
    connection.execute("PRAGMA synchronous=NORMAL")
    connection.executescript("BEGIN IMMEDIATE;" + _SCHEMA + "COMMIT;")


class Entry(NamedTuple):
    """A stored entry: its key, the result names of its outputs, its value
    file, and the file's size and checksum."""

    key: str
    outputs: tuple[str, ...]
    file: str
    size: int
    checksum: str


class CorruptEntry(Exception):
    """An entry whose value file is missing, truncated, altered or does not unpickle."""


class VanishedEntry(CorruptEntry):
    """An entry that another process removed (evicted, cleared) meanwhile."""


# Every store of this process, so that a forked child starts with free locks.
_stores: weakref.WeakSet[Store] = weakref.WeakSet()

# The connections a forked child inherited: never used, closed or let go
# here (closing one would act on the parent's database state), so kept.
_inherited: list[sqlite3.Connection] = []


def _after_fork_in_child() -> None:
    for store in list(_stores):
        store._lock = threading.Lock()
        if store._connection is not None:
            _inherited.append(store._connection)
        store._connection = None


def _close_in(pid: int, connection: sqlite3.Connection) -> None:
    """Closes ``connection`` when this is the process that opened it."""
    if os.getpid() == pid:
        connection.close()


os.register_at_fork(after_in_child=_after_fork_in_child)


def private_directory(path: Path) -> None:
    """Creates ``path`` private to this user (mode 0700), or checks that an
    existing one is a directory that no one else can write to."""
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        path.mkdir(mode=0o700)
    except FileExistsError:
        pass
    info = os.stat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise NotADirectoryError(f"cache path {str(path)!r} is not a directory")
    if info.st_uid != os.geteuid():
        raise PermissionError(
            f"cache directory {str(path)!r} belongs to another user (uid {info.st_uid}): loading cached values "
            "runs code, so a cache must live in a directory only you can write to"
        )
    if info.st_mode & 0o022:
        raise PermissionError(
            f"cache directory {str(path)!r} can be written by others (mode {stat.S_IMODE(info.st_mode):04o}): "
            "loading cached values runs code, so a cache must live in a directory only you can write to "
            f"(chmod 700 {str(path)!r}, or choose another)"
        )


class Store:
    """The index and value files under one directory; usable from several
    threads (one connection per process behind a lock) and processes."""

    def __init__(self, path: Path, max_size: int | None) -> None:
        self.path = path
        self.max_size = max_size
        private_directory(path)
        self.values = path / "values"
        self.values.mkdir(mode=0o700, exist_ok=True)
        self._values = str(self.values)
        self._lock = threading.Lock()
        self._connection: sqlite3.Connection | None = None
        self._pid = -1
        _stores.add(self)
        with self._lock:
            self._db()
        self._sweep()

    # -- the index --------------------------------------------------------------

    def _db(self) -> sqlite3.Connection:
        """The connection of this process (a forked child opens its own)."""
        if self._connection is None or self._pid != os.getpid():
            index = self.path / "index.sqlite"
            os.close(os.open(index, os.O_CREAT | os.O_RDWR, 0o600))
            connection = sqlite3.connect(index, timeout=_LOCK_SECONDS, isolation_level=None, check_same_thread=False)
            try:
                _set_up(connection)
            except BaseException as error:
                if connection.in_transaction:
                    connection.execute("ROLLBACK")
                connection.close()
                if isinstance(error, sqlite3.DatabaseError) and error.sqlite_errorcode in _DAMAGED_CODES:
                    raise sqlite3.DatabaseError(
                        f"cache index {str(index)!r} is not a readable SQLite database ({error}): delete the cache "
                        f"folder {str(self.path)!r} (its entries are lost, their nodes run again) or choose another"
                    ) from error
                raise
            self._connection = connection
            self._pid = os.getpid()
            # Closed with the store, rather than left to the garbage
            # collector (which warns of an unclosed database since 3.13).
            weakref.finalize(self, _close_in, self._pid, connection)
        return self._connection

    def lookup(self, keys: Iterable[str]) -> dict[str, Entry]:
        """The stored entries among ``keys``."""
        wanted = list(dict.fromkeys(keys))
        found: dict[str, Entry] = {}
        with self._lock:
            db = self._db()
            for start in range(0, len(wanted), 500):
                chunk = wanted[start : start + 500]
                rows = db.execute(
                    f"SELECT key, outputs, file, size, checksum FROM entries WHERE key IN ({','.join('?' * len(chunk))})",
                    chunk,
                ).fetchall()
                for key, outputs, file, size, checksum in rows:
                    found[key] = Entry(key, tuple(json.loads(outputs)), file, size, checksum)
        return found

    def touch(self, keys: Iterable[str]) -> None:
        """Marks entries as used now, for the least-recently-used eviction."""
        now = time.time()
        wanted = list(keys)
        with self._lock:
            db = self._db()
            for start in range(0, len(wanted), 500):
                chunk = wanted[start : start + 500]
                db.execute(f"UPDATE entries SET used = ? WHERE key IN ({','.join('?' * len(chunk))})", [now, *chunk])

    def last_parts(self, names: Iterable[str]) -> dict[str, dict[str, str]]:
        """What each named node's last stored entry was made from (see save)."""
        wanted = list(dict.fromkeys(names))
        found: dict[str, dict[str, str]] = {}
        with self._lock:
            db = self._db()
            for start in range(0, len(wanted), 500):
                chunk = wanted[start : start + 500]
                rows = db.execute(
                    f"SELECT name, parts FROM nodes WHERE name IN ({','.join('?' * len(chunk))})", chunk
                ).fetchall()
                for name, parts in rows:
                    found[name] = json.loads(parts)
        return found

    # -- values -----------------------------------------------------------------

    def load(self, entry: Entry) -> dict[str, Any]:
        """The outputs stored in ``entry``. CorruptEntry (after dropping the
        entry) when the file is missing, damaged or does not unpickle."""
        key, file, size, checksum = entry.key, entry.file, entry.size, entry.checksum
        try:
            descriptor = os.open(os.path.join(self._values, file), os.O_RDONLY)
            try:
                data = os.read(descriptor, size + 1)
                while len(data) <= size:  # a large file may come in parts
                    more = os.read(descriptor, size + 1 - len(data))
                    if not more:
                        break
                    data += more
            finally:
                os.close(descriptor)
        except FileNotFoundError:
            with self._lock:
                listed = self._db().execute("SELECT 1 FROM entries WHERE key = ? AND file = ?", (key, file)).fetchone()
            if listed is None:
                raise VanishedEntry("it was removed meanwhile") from None
            self.drop(key, file)
            raise CorruptEntry("its value file is missing") from None
        if len(data) != size:
            self.drop(key, file)
            raise CorruptEntry(f"its value file has {len(data)} bytes, not {size}")
        if xxhash.xxh3_128_hexdigest(data) != checksum:
            self.drop(key, file)
            raise CorruptEntry("its value file does not match its checksum")
        try:
            values = pickle.loads(data)
        except Exception as error:
            self.drop(key, file)
            raise CorruptEntry(f"its value does not unpickle ({type(error).__name__}: {error})") from None
        if not isinstance(values, dict):
            self.drop(key, file)
            raise CorruptEntry("its value file holds no outputs")
        return values

    def save(self, key: str, values: dict[str, Any], name: str, parts: dict[str, str]) -> None:
        """Stores the outputs ``values`` under ``key`` (pickling errors
        propagate, storing nothing) and records ``parts``, what the key was made
        from, as the last of node ``name``. A key already stored is kept."""
        data = pickle.dumps(values, protocol=5)
        file = f"{key}-{uuid.uuid4().hex[:12]}.pkl"
        temporary = self.values / f".tmp-{file}"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            with os.fdopen(descriptor, "wb") as stream:
                stream.write(data)
            os.replace(temporary, self.values / file)
        except BaseException:
            temporary.unlink(missing_ok=True)
            raise
        evicted: list[str] = []
        kept = False
        try:
            with self._lock:
                db = self._db()
                db.execute("BEGIN IMMEDIATE")
                try:
                    if db.execute("SELECT 1 FROM entries WHERE key = ?", (key,)).fetchone() is None and os.path.exists(
                        os.path.join(self._values, file)  # not removed by another process's clear()
                    ):
                        db.execute(
                            "INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?)",
                            (key, file, len(data), xxhash.xxh3_128_hexdigest(data), json.dumps(list(values)), time.time()),
                        )
                        kept = True
                    db.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?)", (name, key, json.dumps(parts)))
                    if self.max_size is not None:
                        evicted = self._evict(db, key)
                    db.execute("COMMIT")
                except BaseException:
                    db.execute("ROLLBACK")
                    kept = False
                    evicted = []
                    raise
        finally:
            if not kept:
                (self.values / file).unlink(missing_ok=True)
            for old in evicted:
                (self.values / old).unlink(missing_ok=True)

    def _evict(self, db: sqlite3.Connection, fresh: str) -> list[str]:
        """Drops least recently used entries until the store fits its size
        limit, the entry just written last of all. Inside a transaction."""
        (total,) = db.execute("SELECT bytes FROM totals WHERE id = 0").fetchone()
        evicted: list[str] = []
        if total <= self.max_size:
            return evicted
        rows = db.execute("SELECT key, file, size FROM entries ORDER BY key = ?, used", (fresh,))
        for key, file, size in rows.fetchall():
            if total <= self.max_size:
                break
            db.execute("DELETE FROM entries WHERE key = ?", (key,))
            total -= size
            evicted.append(file)
        return evicted

    def drop(self, key: str, file: str | None = None) -> None:
        """Removes the entry ``key`` (only while it still names ``file``) and its file."""
        with self._lock:
            db = self._db()
            if file is None:
                row = db.execute("SELECT file FROM entries WHERE key = ?", (key,)).fetchone()
                if row is None:
                    return
                file = row[0]
            db.execute("DELETE FROM entries WHERE key = ? AND file = ?", (key, file))
        (self.values / file).unlink(missing_ok=True)

    def clear(self) -> None:
        """Removes every entry and value file."""
        with self._lock:
            db = self._db()
            db.execute("BEGIN IMMEDIATE")
            try:
                files = [file for (file,) in db.execute("SELECT file FROM entries")]
                db.execute("DELETE FROM entries")
                db.execute("DELETE FROM nodes")
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        for file in files:
            (self.values / file).unlink(missing_ok=True)
        self._sweep(everything=True)

    def stats(self) -> tuple[int, int]:
        """(entries, bytes of their value files)."""
        with self._lock:
            db = self._db()
            (count,) = db.execute("SELECT count(*) FROM entries").fetchone()
            (size,) = db.execute("SELECT bytes FROM totals WHERE id = 0").fetchone()
        return count, size

    def _sweep(self, everything: bool = False) -> None:
        """Removes temporary files left by writers that died; with
        ``everything`` (after a clear), every value file no entry lists.

        Other processes may store entries meanwhile: the files are listed and
        removed holding the index's write lock, and save() commits an entry
        only if its file is still there under that lock, so a file removed
        here is never one of a committed entry."""
        horizon = time.time() - _STALE_SECONDS

        def stale(entry: os.DirEntry[str]) -> bool:
            return entry.name.startswith(".tmp-") and entry.stat().st_mtime < horizon

        if not everything:
            self._remove_files(stale)
            return
        with self._lock:
            db = self._db()
            db.execute("BEGIN IMMEDIATE")
            try:
                listed = {file for (file,) in db.execute("SELECT file FROM entries")}
                # A fresh temporary file is a writer's, still writing.
                self._remove_files(lambda entry: stale(entry) or not (entry.name.startswith(".tmp-") or entry.name in listed))
            finally:
                db.execute("COMMIT")

    def _remove_files(self, chosen: Callable[[os.DirEntry[str]], bool]) -> None:
        try:
            listing = list(os.scandir(self.values))
        except FileNotFoundError:
            return
        for entry in listing:
            try:
                if chosen(entry):
                    os.unlink(entry.path)
            except FileNotFoundError:
                pass
