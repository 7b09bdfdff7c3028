#!/usr/bin/python3
"""An independent model of the database image, written from the format's rules alone: block
allocation (first fit from a sorted free list, else at the end), freeing (scrub, give back the
last block, coalesce with neighbours), zlib records, directory records, and the directories kept
in memory: an operation changes its directory and marks it and every one above it; after each
operation the changed directories are written, children before their parent, siblings in the
order of their keys, each old record freed just before its successor is allocated, and the root
cell last.

Reads operations from the file named by argv[1], one per line, fields separated by TAB:
  W <path> <hex content>   write a data record
  D <path>                 delete (a record, or a directory with everything below it)
  M <from> <to>            move (position, link, unlink)
  R <path> <new name>      rename the last key
Paths are components joined by "/". Prints, per operation, the SHA-256 of the image's bytes up
to the end of the free list, and finally the hex of those bytes."""

import hashlib
import struct
import sys
import zlib

NOPOS = 0xFFFFFFFF
SIG = b'VN\x02\x05\x01\x07\x0c\x19\xd8  '


class Image:
    def __init__(self):
        self.b = bytearray()
        self.root = NOPOS
        self.end = 19
        self.fpos = []
        self.fsize = []
        self.put(0, SIG)
        self.header()
        self.freelist()

    def put(self, at, data):
        if len(self.b) < at + len(data):
            self.b.extend(b'\0' * (at + len(data) - len(self.b)))
        self.b[at:at + len(data)] = data

    def u32(self, at):
        return struct.unpack_from('<I', self.b, at)[0]

    def header(self):
        self.put(11, struct.pack('<II', self.root, self.end))

    def freelist(self):
        n = len(self.fpos)
        self.put(self.end, struct.pack('<I', n) + struct.pack('<%dI' % n, *self.fpos)
                 + struct.pack('<%dI' % n, *self.fsize))

    def allocate(self, n):
        s = n + 4
        p = NOPOS
        for i in range(len(self.fpos)):
            if self.fsize[i] >= s:
                block = self.fpos[i]
                self.fpos[i] += s
                self.fsize[i] -= s
                if self.fsize[i] == 0:
                    del self.fpos[i]
                    del self.fsize[i]
                self.put(block, struct.pack('<I', s))
                self.freelist()
                p = block + 4
                break
        if p == NOPOS:
            block = self.end
            self.put(block, struct.pack('<I', s))
            self.end += s
            self.header()
            p = block + 4
        if self.root == NOPOS:
            self.root = p
            self.header()
        self.freelist()
        return p

    def free(self, p):
        if p == NOPOS or p == self.root:
            return
        flags, length = struct.unpack_from('<II', self.b, p)
        size = self.u32(p - 4)
        payload = size - 4
        marked = min(length, 16, payload - 8)
        # the designed scrub, and zeros for the rest of the payload
        self.put(p, b'\0' * 8 + b'0' * marked + b'\0' * (payload - 8 - marked))
        b = p - 4
        if b + size >= self.end:
            self.end = b
            self.header()
        else:
            self.add(b, size)
        self.freelist()

    def add(self, b, s):
        for i in range(len(self.fpos)):
            if self.fpos[i] + self.fsize[i] == b:
                self.fsize[i] += s
                if i + 1 < len(self.fpos) and self.fpos[i] + self.fsize[i] == self.fpos[i + 1]:
                    self.fsize[i] += self.fsize[i + 1]
                    del self.fpos[i + 1]
                    del self.fsize[i + 1]
                return
            if self.fpos[i] == b + s:
                self.fpos[i] = b
                self.fsize[i] += s
                return
        i = 0
        while i < len(self.fpos) and self.fpos[i] <= b:
            i += 1
        self.fpos.insert(i, b)
        self.fsize.insert(i, s)

    def named(self, p, order):
        """A record, or a directory record with all it names, in the order a delete frees them."""
        if self.u32(p) & 1:
            length = self.u32(p + 4)
            n = (self.u32(p - 4) - 12 - length) // 4
            for i in range(n):
                q = self.u32(p + 8 + length + 4 * i)
                if q != NOPOS:
                    self.named(q, order)
        order.append(p)

    def database(self):
        return bytes(self.b[:self.end + 4 + 8 * len(self.fpos)])


class Index:
    def __init__(self, img, parent, name, position):
        self.img, self.parent, self.name = img, parent, name
        self.keys = []  # [name, position, child directory or None]
        self.changed = False
        self.attached = True
        self.position = position
        if parent is None:
            if img.root == NOPOS:
                self.position = NOPOS
                cell = img.allocate(4)
                img.put(cell, struct.pack('<I', NOPOS))
            else:
                self.position = img.u32(img.root)
        if self.position != NOPOS:
            p = self.position
            flags, length = struct.unpack_from('<II', img.b, p)
            text = zlib.decompress(bytes(img.b[p + 8:p + 8 + length]))
            names = text[:text.index(b'\0')].split(b'\r\n')[:-1]
            for i, n in enumerate(names):
                self.keys.append([n, img.u32(p + 8 + length + 4 * i), None])

    def find(self, name):
        for i, k in enumerate(self.keys):
            if k[0].lower() == name.lower():
                return i
        return -1

    def get(self, name):
        i = self.find(name)
        return NOPOS if i < 0 else self.keys[i][1]

    def child(self, name):
        i = self.find(name)
        if i < 0:
            d = Index(self.img, self, name, NOPOS)
            d.attached = False
            return d
        if self.keys[i][2] is None:
            self.keys[i][2] = Index(self.img, self, self.keys[i][0], self.keys[i][1])
        return self.keys[i][2]

    def mark_changed(self):
        d = self
        while d is not None and not d.changed:
            d.changed = True
            if d.parent is not None and not d.attached:
                d.parent.keys.append([d.name, NOPOS, d])
                d.attached = True
            d = d.parent

    def set_position(self, name, pos):
        i = self.find(name)
        if i < 0:
            self.keys.append([name, pos, None])
        else:
            self.keys[i][1] = pos
            self.keys[i][2] = None

    def below(self, order):
        """What a delete of this directory frees, in order: what each key names, a directory
        with all below it before its own record (as kept here where walked, else as its record
        holds it)."""
        for k in self.keys:
            if k[2] is not None:
                k[2].below(order)
            elif k[1] != NOPOS:
                self.img.named(k[1], order)
        if self.position != NOPOS:
            order.append(self.position)

    def write_record(self, name, content):
        i = self.find(name)
        if i < 0:
            self.keys.append([name, NOPOS, None])
            i = len(self.keys) - 1
        if self.keys[i][2] is not None:
            order = []
            self.keys[i][2].below(order)
            for p in order:
                self.img.free(p)
        elif self.keys[i][1] != NOPOS:
            order = []
            self.img.named(self.keys[i][1], order)
            for p in order:
                self.img.free(p)
        self.keys[i][1] = NOPOS
        self.keys[i][2] = None
        if content is not None:
            z = zlib.compress(content)
            p = self.img.allocate(len(z) + 8)
            self.img.put(p, struct.pack('<II', 0, len(z)) + z)
            self.keys[i][1] = p
        else:
            del self.keys[i]
        self.mark_changed()

    def write_changed(self):
        if not self.changed:
            return
        for k in self.keys:
            if k[2] is not None and k[2].changed:
                k[2].write_changed()
                k[1] = k[2].position
        if self.position != NOPOS:
            self.img.free(self.position)
            self.position = NOPOS
        text = b''.join(k[0] + b'\r\n' for k in self.keys) + b'\0'
        z = zlib.compress(text)
        n = len(self.keys)
        p = self.img.allocate(4 * n + len(z) + 8)
        self.position = p
        self.img.put(p, struct.pack('<II', 1, len(z)) + z
                     + struct.pack('<%dI' % n, *[k[1] for k in self.keys]))
        self.changed = False
        if self.parent is None:
            self.img.put(self.img.root, struct.pack('<I', p))


def walk(root, path):
    parts = [c.encode('latin-1') for c in path.split('/')]
    level = root
    for c in parts[:-1]:
        level = level.child(c)
    return level, parts[-1]


def main():
    img = Image()
    root = Index(img, None, b'', NOPOS)
    for line in open(sys.argv[1], encoding='latin-1').read().splitlines():
        f = line.split('\t')
        if f[0] == 'W':
            d, k = walk(root, f[1])
            d.write_record(k, bytes.fromhex(f[2]))
        elif f[0] == 'D':
            d, k = walk(root, f[1])
            d.write_record(k, None)
        elif f[0] == 'M':
            d, k = walk(root, f[1])
            pos = d.get(k)
            d, k2 = walk(root, f[2])
            d.set_position(k2, pos)
            d.mark_changed()
            d, k = walk(root, f[1])
            del d.keys[d.find(k)]
            d.mark_changed()
        elif f[0] == 'R':
            d, k = walk(root, f[1])
            d.keys[d.find(k)][0] = f[2].encode('latin-1')
            d.mark_changed()
        root.write_changed()
        print(hashlib.sha256(img.database()).hexdigest())
    print(img.database().hex())


main()
