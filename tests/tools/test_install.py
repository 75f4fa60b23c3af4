"""The installed package as a host author meets it: `cmake --install` into a fresh prefix, the
example host and the README's quickstart built against it with find_package(nolpatch) and with
pkg-config, the man page and completion, and the installed tool on its own."""

import os
import re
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
STRICT = ["-Wall", "-Wextra", "-pedantic", "-Werror"]


def call(argv, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{shlex.join(argv)} -> {done.returncode}\n{done.stdout}\n"
                             f"{done.stderr}")
    return done


def readme_quickstart():
    """The C program of the README's host quickstart, exactly as the README shows it."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"<!-- quickstart\.c -->\n```c\n(.*?)```", text, re.S)
    if not match:
        raise AssertionError("README.md has no quickstart block")
    return match.group(1)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nolinstall")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)  # also when the set-up fails
        cls.prefix = os.path.join(cls.dir, "prefix")
        cls.install_log = call([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.tool = os.path.join(cls.prefix, "bin", "nolpatch")
        cls.engine = os.path.join(cls.prefix, "lib", "nolpatch", "engine")
        # Two releases of a set made with the installed tool, and the difference between them.
        old, new = releases()
        cls.sets = {}
        for label, files in (("old", old), ("new", new)):
            plain = os.path.join(cls.dir, "plain-" + label)
            folder = os.path.join(cls.dir, label)
            os.makedirs(plain)
            os.makedirs(folder)
            for name, data in files.items():
                write(os.path.join(plain, name), data)
                call([cls.tool, "pack", os.path.join(plain, name), os.path.join(folder, name)])
            cls.sets[label] = folder
        cls.set = cls.sets["old"]
        cls.diff = os.path.join(cls.dir, "update.diff")
        call([cls.tool, "build", cls.sets["old"], cls.sets["new"], cls.diff])
        cls.digest = call([cls.tool, "hash", cls.set]).stdout.split()[0]
        cls.new_digest = call([cls.tool, "hash", cls.sets["new"]]).stdout.split()[0]
        cls.work = os.path.join(cls.dir, "work")
        os.makedirs(cls.work)
        cls.pc_env = dict(os.environ,
                          PKG_CONFIG_PATH=os.path.join(cls.prefix, "lib", "pkgconfig"))

    def pkg_config(self, *args):
        return call(["pkg-config", *args, "nolpatch"], env=self.pc_env).stdout

    def compile_with_pkg_config(self, source, program):
        flags = self.pkg_config("--cflags", "--libs").split()
        libdir = self.pkg_config("--variable=libdir").strip()
        call([C_COMPILER, *shlex.split(C_FLAGS), "-std=c99", *STRICT, source, "-o", program,
              *flags, f"-Wl,-rpath,{libdir}", *shlex.split(LINKER_FLAGS)])

    def test_layout(self):
        for part in ("lib/libnolpatch.so", "lib/libnolpatch.so.1", "include/nolpatch/nolpatch.h",
                     "bin/nolpatch", "bin/nolpatch-keytool", "lib/nolpatch/engine/pbld64.dll",
                     "lib/nolpatch/engine/patchw64.dll", "lib/cmake/nolpatch/nolpatchConfig.cmake",
                     "lib/cmake/nolpatch/nolpatchConfigVersion.cmake",
                     "lib/cmake/nolpatch/nolpatchTargets.cmake", "lib/pkgconfig/nolpatch.pc",
                     "share/man/man1/nolpatch.1", "share/bash-completion/completions/nolpatch"):
            with self.subTest(part):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, part)), part)
        self.assertTrue(os.path.islink(os.path.join(self.prefix, "lib/libnolpatch.so")))

    def test_installing_the_development_key_warns(self):
        self.assertIn("This installation holds the public development key",
                      self.install_log.stderr + self.install_log.stdout)

    def test_man_page_and_completion(self):
        man = os.path.join(self.prefix, "share/man/man1/nolpatch.1")
        if shutil.which("man"):
            page = call(["man", "-l", man], env=dict(os.environ, MANWIDTH="100")).stdout
            page = " ".join(page.replace("\u2010", "-").replace("\u2011", "-").split())
            for text in ("nolpatch - build and apply", "--remove-dropped", "EXIT STATUS",
                         "130 for Ctrl-C"):
                self.assertIn(text, page)
        completion = os.path.join(self.prefix, "share/bash-completion/completions/nolpatch")
        script = (f"source {shlex.quote(completion)}; "
                  "COMP_WORDS=(nolpatch bu); COMP_CWORD=1; _nolpatch; echo \"${COMPREPLY[@]}\"; "
                  "COMP_WORDS=(nolpatch apply --re); COMP_CWORD=2; _nolpatch; "
                  "echo \"${COMPREPLY[@]}\"")
        out = call(["bash", "-c", script]).stdout.splitlines()
        self.assertEqual(out, ["build", "--remove-dropped"])

    def test_installed_tool_is_self_contained(self):
        # No LD_LIBRARY_PATH and no --engine: the engine folder beside it, and the library's
        # code linked in (one copy of its process-wide state, no libnolpatch.so needed).
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        out = call([self.tool, "check-engine"], env=env).stdout
        self.assertIn(self.engine, out)
        self.assertNotIn("libnolpatch", call(["ldd", self.tool], env=env).stdout)

    def test_production_key_steps(self):
        # The README's steps: a new key file, owner-only and never written through a planted
        # name; its fingerprint is not the development key's, which this build holds.
        keytool = os.path.join(self.prefix, "bin", "nolpatch-keytool")
        key = os.path.join(self.dir, "production.keys")
        call([keytool, key])
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        again = subprocess.run([keytool, key], capture_output=True, text=True)
        self.assertEqual(again.returncode, 1, again)
        planted = os.path.join(self.dir, "planted.keys")
        os.symlink(os.path.join(self.dir, "elsewhere"), planted + ".part")
        refused = subprocess.run([keytool, planted], capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1, refused)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "elsewhere")))

        script = os.path.join(SOURCE_DIR, "tools", "nolpatch", "key_identity.cmake")
        def fingerprint(path):
            return call([CMAKE, f"-DKEY_FILE={path}", "-P", script]).stdout.strip()
        production = fingerprint(key)
        development = fingerprint(os.path.join(SOURCE_DIR, "keys", "development.keys"))
        self.assertRegex(production, "^[0-9a-f]{64}$")
        self.assertNotEqual(production, development)
        version = call([self.tool, "version"]).stdout
        self.assertIn(development, version)
        self.assertNotIn(production, version)
        # Comments, blanks and the case of hexadecimal numbers do not change the fingerprint.
        with open(key) as f:
            text = f.read()
        reworded = os.path.join(self.dir, "reworded.keys")
        write(reworded, ("# copy\n" + text.replace(" = 0x", " =   0X")).encode())
        self.assertEqual(fingerprint(reworded), production)

    def run_example(self, program):
        out = call([program, self.engine, self.work, self.set]).stdout
        self.assertIn("nolpatch library 1.0.0.2062", out)
        self.assertIn(f"engine in {self.engine}: runnable", out)
        self.assertIn(f"digest of {self.set}: {self.digest}\n", out)
        self.assertIn("[hash] info: ", out)
        dst = os.path.join(self.dir, "applied-" + os.path.basename(program))
        os.makedirs(dst)  # the library writes into an existing folder
        out = call([program, self.engine, self.work, "--apply", self.set, self.diff, dst]).stdout
        self.assertIn(f"digest of {dst}: {self.new_digest}\n", out)
        return out

    def test_example_with_find_package(self):
        build = os.path.join(self.dir, "example-cmake")
        call([CMAKE, "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build, "-G", GENERATOR,
              f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_C_COMPILER={C_COMPILER}",
              f"-DCMAKE_C_FLAGS={C_FLAGS} {' '.join(STRICT)}",
              f"-DCMAKE_EXE_LINKER_FLAGS={LINKER_FLAGS}"])
        call([CMAKE, "--build", build])
        self.run_example(os.path.join(build, "host_example"))

    def test_example_with_pkg_config(self):
        enginedir = self.pkg_config("--variable=enginedir").strip()
        self.assertEqual(os.path.realpath(enginedir), os.path.realpath(self.engine))
        program = os.path.join(self.dir, "example-pc")
        self.compile_with_pkg_config(os.path.join(SOURCE_DIR, "examples", "host_example.c"),
                                     program)
        self.run_example(program)

    def test_readme_quickstart_compiles_and_applies(self):
        source = os.path.join(self.dir, "quickstart.c")
        write(source, readme_quickstart().encode())
        program = os.path.join(self.dir, "quickstart")
        self.compile_with_pkg_config(source, program)
        dst = os.path.join(self.dir, "quickstart-out")
        os.makedirs(dst)
        out = call([program, self.engine, self.work, self.set, self.diff, dst]).stdout
        self.assertEqual(out, f"nolpatch 1.0.0.2062\ndigest of {dst}: {self.new_digest}\n")


if __name__ == "__main__":
    unittest.main()
