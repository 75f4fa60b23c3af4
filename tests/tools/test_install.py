"""The installed package as a host author meets it: `cmake --install` into a fresh prefix,
the example host built against it with find_package(nolpatch) and with pkg-config, and the
installed tool finding its own engine and library."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from cli_support import releases, write

BUILD_DIR = os.environ.get("NOLPATCH_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("NOLPATCH_SOURCE_DIR", "")
CMAKE = os.environ.get("NOLPATCH_CMAKE", "cmake")
GENERATOR = os.environ.get("NOLPATCH_CMAKE_GENERATOR", "Ninja")
C_COMPILER = os.environ.get("NOLPATCH_C_COMPILER", "cc")
C_FLAGS = os.environ.get("NOLPATCH_C_FLAGS", "")
LINKER_FLAGS = os.environ.get("NOLPATCH_EXE_LINKER_FLAGS", "")


def call(argv, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{shlex.join(argv)} -> {done.returncode}\n{done.stdout}\n"
                             f"{done.stderr}")
    return done.stdout


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nolinstall")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)  # also when the set-up fails
        cls.prefix = os.path.join(cls.dir, "prefix")
        call([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.tool = os.path.join(cls.prefix, "bin", "nolpatch")
        cls.engine = os.path.join(cls.prefix, "lib", "nolpatch", "engine")
        # A pattern set made with the installed tool.
        old, _ = releases()
        plain = os.path.join(cls.dir, "plain")
        cls.set = os.path.join(cls.dir, "set")
        os.makedirs(plain)
        os.makedirs(cls.set)
        for name, data in old.items():
            write(os.path.join(plain, name), data)
            call([cls.tool, "pack", os.path.join(plain, name), os.path.join(cls.set, name)])
        cls.digest = call([cls.tool, "hash", cls.set]).split()[0]
        cls.work = os.path.join(cls.dir, "work")
        os.makedirs(cls.work)

    def test_layout(self):
        for part in ("lib/libnolpatch.so", "lib/libnolpatch.so.1", "include/nolpatch/nolpatch.h",
                     "bin/nolpatch", "bin/nolpatch-keytool", "lib/nolpatch/engine/pbld64.dll",
                     "lib/nolpatch/engine/patchw64.dll", "lib/cmake/nolpatch/nolpatchConfig.cmake",
                     "lib/cmake/nolpatch/nolpatchConfigVersion.cmake",
                     "lib/cmake/nolpatch/nolpatchTargets.cmake", "lib/pkgconfig/nolpatch.pc"):
            with self.subTest(part):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, part)), part)
        self.assertTrue(os.path.islink(os.path.join(self.prefix, "lib/libnolpatch.so")))

    def test_installed_tool_uses_its_own_library_and_engine(self):
        # No LD_LIBRARY_PATH and no --engine: the RPATH and the engine folder beside it.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        out = call([self.tool, "check-engine"], env=env)
        self.assertIn(self.engine, out)
        self.assertIn(self.prefix, call(["ldd", self.tool], env=env).split("libnolpatch.so.1")[1]
                      .splitlines()[0])

    def run_example(self, program):
        out = call([program, self.engine, self.work, self.set])
        self.assertIn("nolpatch library 1.0.0.2062", out)
        self.assertIn(f"engine in {self.engine}: runnable", out)
        self.assertIn(f"digest of {self.set}: {self.digest}\n", out)
        self.assertIn("[hash] info: ", out)
        return out

    def test_example_with_find_package(self):
        build = os.path.join(self.dir, "example-cmake")
        call([CMAKE, "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build, "-G", GENERATOR,
              f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_C_COMPILER={C_COMPILER}",
              f"-DCMAKE_C_FLAGS={C_FLAGS} -Wall -Wextra -pedantic -Werror",
              f"-DCMAKE_EXE_LINKER_FLAGS={LINKER_FLAGS}"])
        call([CMAKE, "--build", build])
        self.run_example(os.path.join(build, "host_example"))

    def test_example_with_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        flags = call(["pkg-config", "--cflags", "--libs", "nolpatch"], env=env).split()
        libdir = call(["pkg-config", "--variable=libdir", "nolpatch"], env=env).strip()
        enginedir = call(["pkg-config", "--variable=enginedir", "nolpatch"], env=env).strip()
        self.assertEqual(os.path.realpath(enginedir), os.path.realpath(self.engine))
        program = os.path.join(self.dir, "example-pc")
        call([C_COMPILER, *shlex.split(C_FLAGS), "-std=c99", "-Wall", "-Wextra", "-pedantic",
              "-Werror", os.path.join(SOURCE_DIR, "examples", "host_example.c"), "-o", program,
              *flags, f"-Wl,-rpath,{libdir}", *shlex.split(LINKER_FLAGS)])
        self.run_example(program)


if __name__ == "__main__":
    unittest.main()
