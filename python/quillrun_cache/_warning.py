"""The warning of the cache, importable without its hashing library."""


class CacheWarning(UserWarning):
    """A node that cannot be cached, or a cache entry that could not be used or stored."""
