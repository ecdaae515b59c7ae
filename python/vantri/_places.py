"""The places a call reads and writes besides the caller's own paths.

The library reads only regular files and writes only paths. A picture held
in memory (an array's pixels in their carrier, a file object's bytes) goes
to it as an anonymous in-memory file, :class:`Scratch`, named
/proc/self/fd/N; a result that comes back to the caller is written into an
:class:`Output` in a :class:`Folder` of the call's own, on a RAM file
system, and the folder is removed with all in it however the call ends.

What decided the places, measured on the 12-megapixel photograph (RGBA, a
46 MiB carrier) by python/bench_arrays.py --choices, on a machine whose
fresh pages are dear (about 3 us each to fill):
- the carrier into a new anonymous file, given back after: 2.8 to 3.4 ms
  per megapixel; into a new file in /dev/shm the same; into the pages of
  an anonymous file kept from the last call, 0.5. So one is kept, as large
  as the last carrier it held, and another for file objects' bytes (one
  over Scratch.KEEP is let go after its call).
- the library's output into a new file in /dev/shm, read back (mapped, the
  fastest way back) and decoded: 4.3 + 1.7 ms per megapixel; into a FIFO
  that a thread of the call reads into memory already held, 3.4 + the
  decode's 0.7. So the result goes through a FIFO, out.<ext> in the
  folder.
(/tmp, on disk here, costs less to fill than /dev/shm, 1.5 ms per
megapixel, but its pages go to the disk under load; the folder stays on
/dev/shm.)
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import mmap
import os
import secrets
import shutil
import stat
import tempfile
import threading
from typing import Any, List, Optional, Tuple

# ---- The anonymous file ----------------------------------------------------------


class Scratch:
    """The anonymous file the library reads pictures held in memory from.

    One per process, used only under the library's lock (vantri._library's
    ``lock``), which the call holds from filling the file until the library
    has read it. A forked child lets go of its copy: its descriptor and
    mapping name the parent's file, which the parent may be filling.
    """

    KEEP = 128 << 20

    def __init__(self) -> None:
        self._fd = -1
        self._map: Optional[mmap.mmap] = None
        self._anchor: Any = None  # holds the mapping's address (and keeps it from closing)
        self._address = 0
        self._usable = hasattr(os, "memfd_create") and os.path.isdir("/proc/self/fd")

    def path_for(self, address: Any, length: int) -> Optional[bytes]:
        """Fills the file with `length` bytes from `address` (an address or a
        bytes object) and returns its path for the library; None where the
        system has no anonymous files."""
        if self._fd < 0:
            if not self._usable:
                return None
            try:
                self._fd = os.memfd_create("vantri-input", os.MFD_CLOEXEC)
            except OSError:  # a kernel without memfd, or a sandbox that refuses it
                self._usable = False
                return None
        # The library reads the file's whole size: shrinking it here also
        # gives back the pages past what this call needs.
        os.ftruncate(self._fd, length)
        if length:
            if self._map is None or len(self._map) < length:
                self._unmap()
                self._map = mmap.mmap(self._fd, length)
                self._anchor = ctypes.c_char.from_buffer(self._map)
                self._address = ctypes.addressof(self._anchor)
            ctypes.memmove(self._address, address, length)
        return b"/proc/self/fd/%d" % self._fd

    def done(self, length: int) -> None:
        """After the library has read it: a large file is let go."""
        if length > self.KEEP:
            self.forget()

    def _unmap(self) -> None:
        self._anchor = None
        self._address = 0
        if self._map is not None:
            self._map.close()
            self._map = None

    def forget(self) -> None:
        self._unmap()
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


# One for carriers, one for file objects' bytes: a call of each kind in turn
# then refills pages it has, where one file for both would shrink to the
# small JPEG and fill fresh pages for the next picture's carrier each time.
carriers = Scratch()
files = Scratch()

if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=carriers.forget)
    os.register_at_fork(after_in_child=files.forget)


# ---- The call's folder ---------------------------------------------------------

_base: Optional[str] = None


def base() -> str:
    """Where the calls' folders go: /dev/shm where it is a folder this
    process may write, else the temporary directory."""
    global _base
    if _base is None:
        shm = "/dev/shm"
        usable = os.path.isdir(shm) and os.access(shm, os.W_OK | os.X_OK)
        _base = shm if usable else tempfile.gettempdir()
    return _base


class Folder:
    """A call's private folder (mode 0700), made on first use and removed
    with everything in it when the call ends, by an error or an interrupt
    too."""

    def __init__(self) -> None:
        self._path: Optional[str] = None

    def __enter__(self) -> "Folder":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._path is not None:
            shutil.rmtree(self._path, ignore_errors=True)
            self._path = None

    def file(self, name: str) -> bytes:
        if self._path is None:
            self._path = tempfile.mkdtemp(prefix="vantri-", dir=base())
        return os.fsencode(os.path.join(self._path, name))


# ---- The call's output -----------------------------------------------------------

_F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's size (not in Python's fcntl before 3.10)


class Output:
    """Where the library writes a result that comes back to the caller: a
    FIFO in the call's folder, which the library writes into as into any
    output that is not a regular file (directly, and blocking; output.h),
    and which a thread of the call reads as the library writes, into this
    process's memory. No page of a file is filled, which is most of what a
    file in /dev/shm costs (2.9 ms per megapixel of RGBA here). On a file
    system without FIFOs the library writes a file there, read once whole.

    The thread reads until every writer has gone: the library, and the end
    this object holds open until :meth:`finish`, which the call runs once
    the library has returned, so that a library that failed before opening
    the FIFO ends the reading too. It reads to the end whatever happens:
    a reader that stopped would fail the library's write, or end the
    process by SIGPIPE where Python's ignoring of it has been undone.
    """

    def __init__(self, path: bytes, expected: Optional[Any] = None) -> None:
        self.path = path
        self._buffer = expected  # a NumPy array of the size expected, or None
        self._chunks: List[bytes] = []
        self.length = 0
        self._failure: Optional[BaseException] = None
        self._thread: Optional[threading.Thread] = None
        self._holder = -1
        try:
            os.mkfifo(path, 0o600)
        except OSError:
            return
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._holder = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                fcntl.fcntl(reader, _F_SETPIPE_SZ, 1 << 20)  # an unprivileged process's most
            except OSError:
                pass  # 64 KiB: more turns between the two threads, the same bytes
            os.set_blocking(reader, True)
            self._thread = threading.Thread(target=self._drain, args=(reader,),
                                            name="vantri-output", daemon=True)
            self._thread.start()
        except BaseException:
            self._close_holder()
            os.close(reader)
            raise

    def _drain(self, reader: int) -> None:
        try:
            view = memoryview(self._buffer).cast("B") if self._buffer is not None else None
            while True:
                if view is not None and self.length < len(view):
                    done = os.readv(reader, [view[self.length:]])
                else:
                    chunk = os.read(reader, 1 << 20)
                    if chunk:
                        self._chunks.append(chunk)
                    done = len(chunk)
                if not done:
                    return
                self.length += done
        except BaseException as failure:
            self._failure = failure
            try:
                while os.read(reader, 1 << 16):
                    pass
            except OSError:
                pass
        finally:
            os.close(reader)

    def _close_holder(self) -> None:
        if self._holder >= 0:
            holder, self._holder = self._holder, -1
            os.close(holder)

    def finish(self) -> None:
        """Once the library has returned: the end of the reading. Raises
        what stopped the reading thread, if anything did."""
        if self._thread is None:
            data = read_file(self.path)
            self._buffer = None
            if data is not None:
                self._chunks, self.length = [data], len(data)
            return
        self._close_holder()
        self._thread.join()
        if self._failure is not None:
            raise self._failure

    def contiguous(self) -> Tuple[Any, int]:
        """What was read as one block and its length: the address of the
        array given, when it held it all, else bytes."""
        if self._buffer is not None and not self._chunks:
            return self._buffer.ctypes.data, self.length
        data = self.bytes()
        return data, len(data)

    def bytes(self) -> bytes:
        parts: List[Any] = []
        if self._buffer is not None:
            parts.append(memoryview(self._buffer).cast("B")[:self.length])
        return b"".join(parts + self._chunks)


# ---- Reading files ----------------------------------------------------------


def _open_regular(path: bytes) -> Tuple[int, int]:
    """A descriptor and size for a regular file the library would read: not
    blocking on a FIFO, not empty, under 2 GiB. OSError otherwise."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or not 0 < info.st_size <= 2**31 - 1:
            raise OSError(f"not a file the library reads: {os.fsdecode(path)}")
    except BaseException:
        os.close(fd)
        raise
    return fd, info.st_size


def read_file(path: bytes) -> Optional[bytes]:
    """The whole file, or None where the library could not read it either."""
    try:
        fd, size = _open_regular(path)
    except OSError:
        return None
    try:
        data = bytearray()
        while len(data) < size:
            chunk = os.read(fd, size - len(data))
            if not chunk:
                return None  # it shrank while being read
            data += chunk
        return bytes(data)
    except OSError:
        return None
    finally:
        os.close(fd)


def head(path: bytes) -> bytes:
    """A file's first 8 bytes, enough to tell its container; b"" if it
    cannot be read."""
    try:
        fd, _ = _open_regular(path)
    except OSError:
        return b""
    try:
        return os.read(fd, 8)
    except OSError:
        return b""
    finally:
        os.close(fd)


class Mapped:
    """A regular file mapped read-only and filled at once, for reading
    through its address (NumPy gives the address of a read-only buffer).
    Raises OSError, as _open_regular does, if it cannot be mapped."""

    def __init__(self, path: bytes) -> None:
        fd, self.length = _open_regular(path)
        try:
            flags = mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0)
            self._map = mmap.mmap(fd, self.length, flags=flags, prot=mmap.PROT_READ)
        finally:
            os.close(fd)
        from ._pictures import numpy

        self._view = numpy().frombuffer(self._map, numpy().uint8)
        self.address = self._view.ctypes.data

    def __enter__(self) -> "Mapped":
        return self

    def __exit__(self, *exc: object) -> None:
        self._view = None
        self._map.close()


# ---- Writing a path -------------------------------------------------------------


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        done = os.write(fd, view)
        if done <= 0:
            raise OSError("nothing written")
        view = view[done:]


def put_in_place(path: bytes, data: bytes) -> bool:
    """Writes `data` to `path` as the library writes its outputs
    (src/codec/output.h): to a new file beside the target, unnamed while it
    is written where the system allows (O_TMPFILE, linked through /proc),
    renamed over the target only once whole, so that a failure or a kill
    leaves an existing file as it was; a symbolic link kept and the file it
    names replaced; a replaced file's permission bits kept, a new file's
    0666 less the umask; a target that is not a regular file (a device, a
    FIFO) written directly, without blocking. False if anything failed."""
    try:
        target = os.path.realpath(path)
        try:
            replaced: Optional[os.stat_result] = os.stat(target)
        except FileNotFoundError:
            replaced = None
        if replaced is not None and not stat.S_ISREG(replaced.st_mode):
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            try:
                _write_all(fd, data)
            finally:
                os.close(fd)
            return True
        folder, name = os.path.split(target)
        return _replace(folder or b".", name, data, replaced)
    except OSError:
        return False


def _replace(folder: bytes, name: bytes, data: bytes, replaced: Optional[os.stat_result]) -> bool:
    flags = os.O_WRONLY | os.O_CLOEXEC
    fd, temporary, unnamed = -1, None, False
    try:
        if hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd"):
            try:
                fd = os.open(folder, os.O_TMPFILE | flags, 0o666)
                unnamed = True
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise
        if not unnamed:
            temporary = os.path.join(folder, _temporary_name(name))
            fd = os.open(temporary, flags | os.O_CREAT | os.O_EXCL, 0o666)
        if replaced is not None:
            os.fchmod(fd, stat.S_IMODE(replaced.st_mode))
        _write_all(fd, data)
        if unnamed:
            candidate = os.path.join(folder, _temporary_name(name))
            # Through linkat with AT_SYMLINK_FOLLOW, which os.link uses only
            # when given a folder's descriptor: plain link() would link the
            # /proc entry itself, and fail.
            where = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.link(b"/proc/self/fd/%d" % fd, os.path.basename(candidate), dst_dir_fd=where,
                        follow_symlinks=True)
            finally:
                os.close(where)
            temporary = candidate
        descriptor, fd = fd, -1
        os.close(descriptor)
        os.rename(temporary, os.path.join(folder, name))
        temporary = None
        return True
    except OSError:
        return False
    finally:
        if fd >= 0:
            os.close(fd)
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def _temporary_name(name: bytes) -> bytes:
    # The library's form, ".<name>.<16 hex digits>.tmp", which run_many's
    # clean-up after a killed call also knows.
    return b"." + name + b"." + secrets.token_hex(8).encode() + b".tmp"
