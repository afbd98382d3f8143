"""The end-to-end checks can fail: each one is run against a program with the
fault it is there to catch (tests/e2e/faulty_notice/faulty_notice.cpp), or the
real program under a Wine that lacks its own fonts, and must fail, the
driver's own faults reach the harness as errors that say what is wrong, and
the harness signals only processes that carry its run's token.

All of this module is one CTest test: its sessions share one budget, which
ends before the test's limit. Run as a script (as CTest runs it), it runs its
classes in the groups of GROUPS side by side, each group a unittest process
with a work folder of its own, since most of the classes wait (on Wine
starting, on a hang running out its limit) rather than compute. Each group
claims its work folder and makes its Wine prefix there first, as the stage's
first step does, and at its end nothing of its run may still be running, as
at the stage's."""
import contextlib
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import prepare_prefix
import test_end_to_end
from harness import PROJECT_DIR, environment, limits, progress, side_by_side
from harness.processes import dies_with_parent, start_time
from harness.wine import virtual_display, wine_prefix, wine_session
from harness.wine.reporting import HarnessError
from harness.wine.run_ownership import RunClaim, kill_those_of, processes_with_token
from harness.wine.virtual_display import FIRST_DISPLAY, VirtualDisplay

FAULTY = environment.FAULTY_NOTICE.required()
BUDGET = limits.Budget.of_test()


def setUpModule():
    prepare_prefix.prepare(environment.E2E_DIR.required(), environment.E2E_PROGRAM.required(), BUDGET)


def tearDownModule():
    token = RunClaim(environment.E2E_DIR.required()).token()
    strays = kill_those_of(processes_with_token(token), token, BUDGET.seconds(limits.PROCESS_END))
    if strays:
        raise AssertionError(f"processes left running after the tests (now killed): {strays}")


@contextlib.contextmanager
def without_wine_fonts(prefix):
    """The prefix with nothing in its Windows fonts folder, as Debian's Wine
    leaves it: Wine then has none of its own fonts."""
    fonts = wine_prefix.windows_fonts_folder(prefix)
    kept = fonts.with_name(fonts.name + "-kept")
    fonts.rename(kept)
    fonts.mkdir()
    try:
        yield
    finally:
        fonts.rmdir()
        kept.rename(fonts)


class ChecksFailOnFaults(test_end_to_end.WineCase):
    # A fault that shows only once a stage of the driver has run out of time (a box
    # never found, a program that never ends) is started with this much of the
    # budget left, so that each stage of the start runs out in SHORT_STAGE seconds
    # rather than its usual limit.
    SHORT_STAGE = 6
    SHORT_BUDGET = limits.CLOSING.reserve() + limits.start(1).seconds * SHORT_STAGE / limits.DRIVER_STAGE.seconds

    @classmethod
    def setUpClass(cls):
        cls.session = test_end_to_end.open_session(budget=BUDGET)

    def start_faulty(self, fault, action, short=False, **options):
        budget = self.session.budget
        if short:
            self.session.budget = limits.Budget(self.SHORT_BUDGET)
        try:
            return self.session.start([action], args=[fault], program=FAULTY, **options)
        finally:
            self.session.budget = budget

    def test_exit_code_other_windows_and_a_notice_never_found(self):
        cases = [
            # (fault, answer, what the failure names)
            ("exit3", "cancel", ["[3] != [0]"]),
            ("flash", "cancel", ["title='flash'"]),
            # The driver gives up on the box and says what it saw instead.
            # The harness adds how each copy stands and what Wine said.
            ("caption", "cancel", ["found 0 of 1 boxes in ", 'faulty_notice.exe class="#32770" title="Expire"',
                                   "still running", "; copy 1 (pid ", "still running; Wine said"]),
        ]
        for fault, action, messages in cases:
            with self.subTest(fault):
                with self.assertRaises((AssertionError, wine_session.HarnessError)) as failure:
                    self.assertEndedCleanly(self.start_faulty(fault, action, short=fault == "caption"))
                for message in messages:
                    self.assertIn(message, str(failure.exception))

    def test_a_box_drawn_without_wines_fonts_fails_the_font_and_picture_checks(self):
        shot = self.session.work_dir / "without-wine-fonts.bmp"
        with without_wine_fonts(self.session.prefix):
            result = self.session.start(["cancel"], describe=True, shot=shot)
        with self.assertRaises(AssertionError) as failure:
            self.assertShowsTheNotice(result)
        self.assertIn("'marlett'", str(failure.exception))
        with self.assertRaises(AssertionError) as failure:
            self.assertPictureShowsTheBox(shot)
        self.assertIn("its close button shows no cross", str(failure.exception))

    def test_a_process_left_running_is_a_stray(self):
        self.start_faulty("stray", "cancel", wait_for_browser=False)
        strays = self.session.kill_leftovers()
        self.assertEqual(len(strays), 1, strays)
        self.assertIn("faulty_notice.exe", strays[0])
        self.assertEqual(self.session.kill_leftovers(), [], "the stray was not killed")

    def test_a_program_that_waits_for_the_browser_fails_the_slow_browser_check(self):
        browser = wine_prefix.windows_path(environment.SLOW_BROWSER.required())
        record = wine_prefix.windows_path(self.session.record)
        try:
            with self.session.http_handler(f'"{browser}" "{record}" 120 "%1"'):
                with self.assertRaises((AssertionError, HarnessError)) as failure:
                    self.assertLeavesWithoutWaiting(self.start_faulty("wait", "ok", short=True, wait_for_browser=False))
            self.assertIn("still running", str(failure.exception))
        finally:
            self.session.end_browsers()
            self.session.kill_leftovers()

    def test_only_processes_with_the_token_are_signalled(self):
        ours = subprocess.Popen(["sleep", "300"], env=self.session.env())
        someone_elses = subprocess.Popen(["sleep", "300"])
        try:
            strays = self.session.kill_leftovers()
            self.assertEqual([s.split(" ", 1)[0] for s in strays], [str(ours.pid)])
            self.assertEqual(ours.wait(timeout=10), -9)
            self.assertIsNone(someone_elses.poll(), "a process without the token was signalled")
        finally:
            someone_elses.kill()
            someone_elses.wait()


class DriverFaults(test_end_to_end.WineCase):
    """A driver that cannot do its job says why in an error line, which the
    harness shows, and never falls back on a default it was not given."""

    def test_a_wrong_command_line_reaches_the_harness_in_words(self):
        cases = [
            # (what is wrong, answers, what the error says)
            ("an unknown answer", ["bogus"], 'unknown ACTION "bogus"'),
            ("no answer", [""], 'unknown ACTION ""'),
        ]
        for name, answers, message in cases:
            with self.subTest(name):
                with self.assertRaises(HarnessError) as failure:
                    self.session.start(answers)
                self.assertIn("box driver failed (2): ['error usage: ", str(failure.exception))
                self.assertIn(message, str(failure.exception))

    def test_command_lines_the_harness_never_sends_are_refused_too(self):
        cases = [
            # (the driver's arguments, what its one line says)
            ([], "no IMAGE and no ACTION given"),
            (["expired_notice.exe"], "no ACTION given"),
            (["", "cancel"], "IMAGE is empty"),
            (["expired_notice.exe", "ok,,cancel"], 'unknown ACTION ""'),
            # Leaving a box up would end only in a failure: there is no such answer.
            (["expired_notice.exe", "none"], 'unknown ACTION "none" (known: ok, cancel, enter, esc, close)'),
            (["expired_notice.exe", "cancel", "--fast"], 'unknown option "--fast"'),
            (["expired_notice.exe", "cancel", "--timeout"], "--timeout needs a value"),
            (["expired_notice.exe", "cancel", "--shot"], "--shot needs a value"),
        ] + [(["expired_notice.exe", "cancel", "--timeout", value], f'--timeout "{value}" is not')
             for value in ["abc", "12ms", "1.5", "+5", " 5", "", "0", "-1000", "10000000000000",
                           "99999999999999999999999"]]
        for args, message in cases:
            with self.subTest(args=args):
                driven = subprocess.run([self.session.setup.wine, str(self.session.driver), *args],
                                        env=self.session.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        timeout=self.session.budget.limit(limits.WINE_COMMAND))
                lines = driven.stdout.decode(errors="replace").splitlines()
                self.assertEqual((driven.returncode, len(lines)), (2, 1), lines)
                self.assertTrue(lines[0].startswith("error usage: "), lines)
                self.assertIn(message, lines[0])

    def test_only_a_driver_that_wine_could_not_start_is_started_again(self):
        did_not_start = "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n"
        cases = [
            # (what the driver's first tries leave on Wine's error channel, saying nothing and
            #  ending with 1; whether the start goes on; how many times the driver was started)
            ([did_not_start], True, 2),
            ([did_not_start, did_not_start], False, 2),
            (["wine: Bad EXE format for Z:\\box_driver.exe.\n"], False, 1),
        ]
        real_spawn = self.session._spawn
        for failures, goes_on, starts in cases:
            with self.subTest(failures=failures):
                said = list(failures)
                started = []

                def spawn(args, env, name, stdout=subprocess.DEVNULL):
                    """Starts processes as the session does, but the driver's first tries fail as the case says."""
                    if name == "driver":
                        started.append(args)
                        if said:
                            args = ["sh", "-c", 'printf %s "$1" >&2; exit 1', "sh", said.pop(0)]
                    return real_spawn(args, env, name, stdout)

                with mock.patch.object(self.session, "_spawn", spawn):
                    if goes_on:
                        self.assertEqual(self.session.start(["cancel"]).exit_codes, [0])
                    else:
                        with self.assertRaises(HarnessError) as failure:
                            self.session.start(["cancel"])
                        self.assertIn(failures[-1].strip(), str(failure.exception))
                self.assertEqual(len(started), starts)


class BusyMachine(test_end_to_end.WineCase):
    def test_boxes_are_answered_only_once_the_display_watcher_has_seen_them(self):
        """A watcher that a busy machine starves of time still sees every box:
        the driver holds the boxes until the harness has seen them itself."""
        drain = virtual_display.WindowWatcher._drain

        def late(watcher):
            time.sleep(1.5)
            drain(watcher)

        with mock.patch.object(virtual_display.WindowWatcher, "_drain", late):
            result = self.session.start(["ok", "cancel"])
        self.assertEndedCleanly(result, copies=2)


class SessionCleanup(unittest.TestCase):
    """Closing a session kills and names whatever of it is still running: for one that shares
    the stage's session, what its starts left (the stage's desktop's holder goes on); for a
    session of its own, everything."""

    def test_close_fails_when_a_process_of_the_session_survives(self):
        stage = test_end_to_end.open_session(budget=BUDGET)
        try:
            with mock.patch.dict(os.environ, {environment.E2E_DISPLAY.name: stage.display_name,
                                              environment.E2E_DESKTOP.name: str(stage.desktop_holder.pid)}):
                shared = test_end_to_end.open_session(budget=BUDGET)
            planted = [
                subprocess.Popen(["sleep", "300"], env=shared.env()),
                # The holder is that one process, not any whose command line looks like its.
                subprocess.Popen(["/bin/sh", "-c", "sleep 300; :", "sh", wine_session.DESKTOP_HOLDER],
                                 env=shared.env()),
            ]
            with self.assertRaises(HarnessError) as failure:
                shared.close()
            for process in planted:
                self.assertIn(f"{process.pid} {' '.join(process.args)}", str(failure.exception))
                self.assertEqual(process.wait(timeout=10), -9)
            self.assertIsNone(stage.desktop_holder.poll(), "the stage's desktop holder was ended")
            planted = subprocess.Popen(["sleep", "300"], env=stage.env())
            with self.assertRaises(HarnessError) as failure:
                stage.close()
        except BaseException:
            with contextlib.suppress(Exception):
                stage.close()
            raise
        self.assertIn(f"{planted.pid} sleep 300", str(failure.exception))
        self.assertEqual(planted.wait(timeout=10), -9)


class Hangs(unittest.TestCase):
    """A step that hangs ends by its limit, cut to the session's budget, and
    the failure names the limit, how long it was and how long the step
    usually takes; the session then still closes, in what the budget kept
    back for it. No stopwatch: the limit itself says it was cut. The session
    opens within a budget that a busy machine cannot run out of, and then has
    LEFT seconds left of it, so that the hang ends soon."""
    LEFT = limits.CLOSING.reserve() + 5

    def test_a_hang_fails_within_its_limit_naming_it(self):
        def driver_never_answers(session):
            session.driver = pathlib.Path(FAULTY)  # it shows a box of its own and waits on it
            session.start(["cancel"])

        def wine_never_exits(session):
            wine_prefix.run(session.setup, [FAULTY, "linger"], session.env(), session.budget)

        cases = [
            # (what hangs, what the failure says)
            (driver_never_answers, "a start of 1 copy did not end within"),
            (wine_never_exits, f"wine {FAULTY} linger: {limits.WINE_COMMAND.what} did not end within"),
        ]
        for hang, said in cases:
            with self.subTest(hang.__name__):
                session = test_end_to_end.open_session(budget=BUDGET)
                session.budget = budget = limits.Budget(self.LEFT)
                with self.assertRaises(HarnessError) as failure:
                    hang(session)
                session.close()
                self.assertIn(said, str(failure.exception))
                limit = re.search(r"within (\d+) s \(its limit; it usually takes about \d+ s here\)",
                                  str(failure.exception))
                self.assertIsNotNone(limit, str(failure.exception))
                self.assertLessEqual(int(limit.group(1)), self.LEFT - limits.CLOSING.reserve(budget.scale),
                                     "the step's limit was not cut to what the budget had left")


class PrefixMakerBudget(unittest.TestCase):
    """In a testbed's job, the prefix maker keeps to the job's budget: a Wine that
    never answers is named within it, before the testbed would stop the job."""

    BUDGET = 20

    def test_a_hang_ends_within_the_jobs_budget(self):
        with tempfile.TemporaryDirectory() as folder:
            hangs = pathlib.Path(folder) / "wine"
            hangs.write_text("#!/bin/sh\nexec sleep 600\n")
            hangs.chmod(0o755)
            made = subprocess.run([sys.executable, "-m", "tools.make_prefix", "--wine", str(hangs),
                                   "--wineserver", "/bin/true", str(pathlib.Path(folder) / "prefix")],
                                  cwd=PROJECT_DIR, capture_output=True, text=True, timeout=300, check=False,
                                  env={**os.environ, environment.JOB_BUDGET.name: str(self.BUDGET)})
        self.assertNotEqual(made.returncode, 0)
        limit = re.fullmatch(r"make_prefix: wine .*: .* did not end within (\d+) s \(its limit.*", made.stderr.strip())
        self.assertIsNotNone(limit, made.stderr)
        self.assertLessEqual(int(limit.group(1)), self.BUDGET - limits.CLOSING.reserve(),
                             "the prefix maker's limit was not cut to the job's budget")


class SessionStart(unittest.TestCase):
    """A session's first command (for a session that shows windows, the
    driver's check that Wine's desktop is up): Wine's own start-up failure is
    tried once more, and a desktop that is not up yet is waited for, within
    the session's limit for it; any other failure, the same start failure
    twice, or a desktop that never comes up stops the session with the words
    of the last try."""
    # The limit of a desktop that never comes up, in its case: a few seconds.
    SHORT = limits.Limit(limits.DESKTOP.what, 3, limits.DESKTOP.usual)

    def test_only_wines_start_failure_and_a_desktop_still_starting_are_tried_again(self):
        start_failure = "Application could not be started.\nShellExecuteEx failed: Internal error.\n"
        not_up = f"{wine_session.DESKTOP_NOT_UP} no window can be made here (CreateWindowEx failed with 1400)\n"
        cases = [
            # (what the first commands of the session say, whether the session opens, commands run (at least),
            #  the desktop's limit, if not its own)
            ([start_failure], True, 2, None),
            ([start_failure, start_failure], False, 2, None),
            (["wine: could not load kernel32.dll\n"], False, 1, None),
            ([not_up, not_up], True, 3, None),
            ([not_up] * 10000, False, 3, self.SHORT),
        ]
        real_hold = wine_session.WineSession._hold_desktop
        for failures, opens, runs, desktop in cases:
            with self.subTest(failures=failures[:2], desktop=desktop), \
                    mock.patch.object(limits, "DESKTOP", desktop or limits.DESKTOP):
                said = list(failures)
                calls = []

                def hold(session, deadline, limit):
                    """The desktop's check, but its first tries say what the case gives them, each
                    after a moment, as a real check that fails takes one."""
                    calls.append(deadline)
                    if said:
                        time.sleep(0.1)
                        return None, subprocess.CompletedProcess([], 1, said.pop(0))
                    return real_hold(session, deadline, limit)

                with mock.patch.object(wine_session.WineSession, "_hold_desktop", hold):
                    if opens:
                        session = test_end_to_end.open_session(budget=BUDGET)
                        try:
                            # The check that succeeded holds the desktop until the session closes,
                            # and is no start's process.
                            self.assertIsNone(session.desktop_holder.poll())
                            self.assertFalse(session.busy_processes())
                        finally:
                            session.close()
                        self.assertIsNone(session.desktop_holder)
                    else:
                        with self.assertRaises(HarnessError) as failure:
                            test_end_to_end.open_session(budget=BUDGET)
                        self.assertIn(failures[-1].strip(), str(failure.exception))
                self.assertGreaterEqual(len(calls), runs)
                if len(failures) < 10:
                    self.assertEqual(len(calls), runs)

    def test_a_real_check_that_fails_is_read_as_it_ends(self):
        """The driver's real check, as a session's first command on a display that does not
        exist, fails in its own words, read as the check ends: the Wine services that start
        with it hold its output open until the server ends, 30 s after its last client."""
        absent = next(f":{number}" for number in range(FIRST_DISPLAY + 500, FIRST_DISPLAY + 600)
                      if not pathlib.Path(f"/tmp/.X11-unix/X{number}").exists())
        session = wine_session.WineSession(environment.E2E_DIR.required(), None, environment.BOX_DRIVER.required(),
                                           display=absent, token=RunClaim(environment.E2E_DIR.required()).token(),
                                           budget=BUDGET)
        within = 20  # less than the services outlive the check by
        subprocess.run([session.setup.wineserver, "-p30"], env=session.env(), check=True, timeout=within)
        try:
            holder, checked = session._hold_desktop(time.monotonic() + within, within)
        finally:
            session.close()
        self.assertIsNone(holder)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        self.assertIn(f"{wine_session.DESKTOP_NOT_UP} no window can be made here", checked.stdout)


class PrefixMaking(unittest.TestCase):
    """Wine's failure to start a new prefix's first process is tried once more,
    on a prefix made afresh; any other failure, or the same one twice, stops."""

    def test_only_a_new_prefixs_start_failure_is_tried_again(self):
        start_failure = ("wine: configuration in L\"/p\" has been updated.\n"
                         "wine: could not load kernel32.dll, status c0000135\n")
        cases = [
            # (what the tries of wineboot say, whether a prefix is made, tries)
            ([start_failure], True, 2),
            ([start_failure, start_failure], False, 2),
            (["wine: Bad EXE format\n"], False, 1),
        ]
        setup = wine_prefix.WineSetup.from_environment()
        for failures, made, tries in cases:
            with self.subTest(failures=failures), tempfile.TemporaryDirectory() as folder:
                prefix = pathlib.Path(folder) / "prefix"
                said = list(failures)
                seen = []

                def run(setup, args, env, budget, step=limits.WINE_COMMAND, check=True):
                    """wineboot, which leaves a half-made prefix and says what the case gives it, until told to work."""
                    seen.append(sorted(path.name for path in prefix.iterdir()) if prefix.exists() else None)
                    prefix.mkdir()
                    (prefix / ("half-made" if said else "system.reg")).touch()
                    if said:
                        raise HarnessError(f"wine {' '.join(args)} failed (53): {said.pop(0)}")

                env = wine_prefix.wine_env(setup, prefix)
                with mock.patch.object(wine_prefix, "run", run):
                    if made:
                        wine_prefix.boot(setup, prefix, env, BUDGET)
                        self.assertTrue((prefix / "system.reg").exists())
                    else:
                        with self.assertRaises(HarnessError) as failure:
                            wine_prefix.boot(setup, prefix, env, BUDGET)
                        self.assertIn(failures[-1].strip(), str(failure.exception))
                # Each try starts from no prefix at all.
                self.assertEqual(seen, [None] * tries)


class RunClaims(unittest.TestCase):
    """A second test run on the same work folder stops at once, and so does a
    step of a run that holds no claim; a claim left by a run that has ended
    does not block the next one."""

    def test_claims(self):
        other_run = subprocess.Popen(["sleep", "300"])
        try:
            started = start_time(other_run.pid)
            with tempfile.TemporaryDirectory() as work_dir:
                claim = RunClaim(work_dir)
                claim.file.write_text(f"{other_run.pid} {started} feedface\n")
                with self.assertRaises(HarnessError) as failure:
                    claim.token()
                self.assertIn("this test run has no claim", str(failure.exception))
                with self.assertRaises(HarnessError) as failure:
                    claim.take()
                self.assertIn(f"another test run (process {other_run.pid})", str(failure.exception))
                other_run.kill()
                other_run.wait()
                token = claim.take()
                self.assertEqual(claim.token(), token)
        finally:
            if other_run.poll() is None:
                other_run.kill()
                other_run.wait()


class OddPaths(unittest.TestCase):
    """A work folder with a quote in its name (the display's log, the address
    recorder and what it writes are in it), and a program deeper than Windows'
    classic 260-character limit."""

    def test_quoted_work_folder_and_deep_program(self):
        base = pathlib.Path(environment.E2E_DIR.required())
        deep = base / "it's deep" / "/".join(f"folder-{n:02d}-abcdefghijklmnopqrstuvwxyz" for n in range(9))
        deep.mkdir(parents=True, exist_ok=True)
        program = deep / pathlib.Path(environment.E2E_PROGRAM.required()).name
        shutil.copyfile(environment.E2E_PROGRAM.required(), program)
        self.assertGreater(len(wine_prefix.windows_path(program)), 260)
        token = RunClaim(base).token()
        odd = base / "it's odd"
        # Its prefix, copied from the run's, into the odd folder: what the session writes there is too.
        shutil.rmtree(odd / "prefix", ignore_errors=True)
        setup = dataclasses.replace(wine_prefix.WineSetup.from_environment(), prefix_template=str(base / "prefix"))
        with wine_session.WineSession(odd, program, environment.BOX_DRIVER.required(), token=token, budget=BUDGET,
                                      setup=setup) as session:
            result = session.start(["ok"])
        self.assertEqual(result.exit_codes, [0])
        self.assertEqual(len(result.addresses), 1)


class StoppedSoak(unittest.TestCase):
    """Ctrl-C in the middle of make soak's starts (SIGINT to its whole process
    group, as a terminal sends it) ends it in one line, without a traceback:
    not from its display's watcher, which loses its display as the session closes."""
    TRIES = 3

    def test_ctrl_c_ends_it_in_one_line(self):
        # Side by side: each soak has a display, a prefix and a server of its own.
        outputs = side_by_side.run_each(self.stopped_soak, range(self.TRIES), self.TRIES)
        for attempt, said in enumerate(outputs):
            with self.subTest(attempt=attempt):
                output = "".join(said)
                self.assertNotIn("Traceback", output)
                self.assertRegex(said[-1], r"^soak: stopped by SIGINT after \d+ starts; its Wine session was closed",
                                 output)

    @staticmethod
    def stopped_soak(attempt):
        """The lines of a soak stopped after attempt + 1 starts had said how they went: each
        attempt at another moment of a start (after its driver started, its program showed
        its box, or it ended)."""
        with tempfile.TemporaryDirectory() as folder:
            soak = subprocess.Popen(
                [sys.executable, "-m", "tools.soak", "--work-dir", folder, "--program",
                 environment.E2E_PROGRAM.required(), "--driver", environment.BOX_DRIVER.required(), "--host",
                 environment.DOWNLOAD_HOST.required(), "--starts", "1000"],
                cwd=PROJECT_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                start_new_session=True, env={**os.environ, environment.PREFIX_TEMPLATE.name: str(
                    pathlib.Path(environment.E2E_DIR.required()) / "prefix")})
            said = []
            try:
                for line in soak.stdout:
                    said.append(line)
                    if sum("answered" in line for line in said) > attempt:
                        break
                os.killpg(soak.pid, signal.SIGINT)
                said += soak.communicate(timeout=60)[0].splitlines(keepends=True)
            finally:
                if soak.poll() is None:
                    os.killpg(soak.pid, signal.SIGKILL)
                    soak.wait()
            return said


class VirtualDisplays(unittest.TestCase):
    def test_a_display_that_ends_while_a_watcher_connects_is_one_line(self):
        """A display server that goes (as one does on Ctrl-C) while a watcher is connecting to it:
        here one that takes the connection and closes it at once."""
        number = next(number for number in range(FIRST_DISPLAY + 600, FIRST_DISPLAY + 700)
                      if not pathlib.Path(f"/tmp/.X11-unix/X{number}").exists())
        path = pathlib.Path(f"/tmp/.X11-unix/X{number}")
        path.parent.mkdir(mode=0o1777, exist_ok=True)
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(path))
            self.addCleanup(path.unlink, missing_ok=True)
            server.listen()

            def close_at_once():
                connection, _ = server.accept()
                connection.close()
            threading.Thread(target=close_at_once, daemon=True).start()
            with self.assertRaises(HarnessError) as failure:
                virtual_display.WindowWatcher(f":{number}")
        self.assertIn(f"cannot watch the display :{number}: ", str(failure.exception))

    def test_a_display_stays_off_the_usual_numbers_and_says_when_it_has_ended(self):
        display = VirtualDisplay(os.environ, BUDGET)
        try:
            self.assertGreaterEqual(int(display.name[1:]), FIRST_DISPLAY)
            display.check_alive()
        finally:
            display.stop()
        with self.assertRaises(HarnessError) as failure:
            display.check_alive()
        self.assertIn(f"the virtual display {display.name} has ended", str(failure.exception))

    def test_a_display_does_not_start_over_when_its_last_client_leaves(self):
        """A server that starts over drops the connections that arrive
        meanwhile; what a client left on it (an atom) shows whether it did."""
        from Xlib import display as xlib_display
        display = VirtualDisplay(os.environ, BUDGET)
        try:
            first = xlib_display.Display(display.name)
            first.intern_atom("E2E_LEFT_BY_A_CLIENT")
            first.close()
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                second = xlib_display.Display(display.name)
                kept = second.intern_atom("E2E_LEFT_BY_A_CLIENT", only_if_exists=True)
                second.close()
                self.assertNotEqual(kept, 0, "the display started over when its only client left")
                time.sleep(0.2)
        finally:
            display.stop()


# The classes in groups of about the same time, run side by side.
GROUPS = (
    ("ChecksFailOnFaults", "Hangs", "OddPaths", "DriverFaults", "VirtualDisplays", "RunClaims"),
    ("SessionStart", "StoppedSoak", "PrefixMakerBudget", "BusyMachine", "SessionCleanup", "PrefixMaking"),
)


def main():
    """Runs GROUPS side by side, group N in the work folder EXPIRED_E2E_DIR-N (beside the
    stage's, so that it copies the same ready prefix), and prints each group's output whole.
    A class that is in no group, or in two, stops the run before anything starts."""
    listed = [name for name, value in globals().items() if isinstance(value, type) and value.__module__ == __name__
              and issubclass(value, unittest.TestCase) and unittest.defaultTestLoader.getTestCaseNames(value)]
    grouped = [name for group in GROUPS for name in group]
    if sorted(grouped) != sorted(listed):
        sys.exit(f"test_harness: GROUPS must name each test class once; the classes are {', '.join(listed)}")
    work_dir = environment.E2E_DIR.required()
    module = pathlib.Path(__file__).stem
    runs, stopped, told = [], [], []

    def tell():
        """Passes the stop signal on, once, to each group not yet told: each is in a session of
        its own, so that Ctrl-C at a terminal reaches it through this process only."""
        for run in runs[len(told):]:
            run.send_signal(stopped[0])
            told.append(run)

    def stop(signum, _frame):
        stopped.append(signum)
        tell()
    for signum in progress.STOP_SIGNALS:
        signal.signal(signum, stop)
    # Each group's output goes to a file beside its work folder, not to a pipe: Wine's server,
    # which a stopped group leaves to end by itself, would hold a pipe open for half a minute;
    # and should CTest kill this process at its limit, what each group said is still there.
    logs = [pathlib.Path(f"{work_dir}-{number}.log") for number in range(1, len(GROUPS) + 1)]
    for number, (group, log) in enumerate(zip(GROUPS, logs), 1):
        if stopped:
            break
        # Should this process be killed outright, each group gets SIGINT, as from Ctrl-C: unittest
        # then ends through its clean-up, which closes the group's Wine sessions.
        with log.open("w") as output:
            runs.append(subprocess.Popen(
                [sys.executable, "-m", "unittest", "-v", *(f"{module}.{name}" for name in group)],
                env={**os.environ, environment.E2E_DIR.name: f"{work_dir}-{number}"}, stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=dies_with_parent(signal.SIGINT)))
    if stopped:
        tell()  # a group started as the signal came
    for run in runs:
        run.wait()
    for number, (group, log) in enumerate(zip(GROUPS, logs[:len(runs)]), 1):
        print(f"=== group {number} of {len(GROUPS)}: {', '.join(group)} ({log})\n{log.read_text()}", end="",
              flush=True)
    # A group that never started has not passed.
    failed = [number for number in range(1, len(GROUPS) + 1) if number > len(runs) or runs[number - 1].returncode]
    print(f"test_harness: {len(GROUPS) - len(failed)} of {len(GROUPS)} groups passed"
          + (f"; not passed: group {', '.join(map(str, failed))}" if failed else "")
          + (f"; stopped by {signal.Signals(stopped[0]).name}" if stopped else ""), flush=True)
    sys.exit(128 + stopped[0] if stopped else 1 if failed else 0)


if __name__ == "__main__":
    main()
