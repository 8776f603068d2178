"""The README's usage example runs as written, yields a record of the documented shape and prints
the line the README says it prints; the scenario of one's own that the README shows is
examples/own_scenario.py as it is, and it runs with records long enough for every station."""

import importlib.util
import pathlib

import numpy as np

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_usage_example_runs(capsys):
    text = README.read_text()
    start = text.index("```python") + len("```python")
    code = text[start : text.index("```", start)]
    namespace = {}
    exec(compile(code, str(README), "exec"), namespace)
    acc = namespace["acc"]
    assert acc.dtype == np.float32
    assert acc.shape == (3, 1, 4000)
    assert np.isfinite(acc).all() and np.abs(acc).max() > 0

    # The output the README shows is the block after "It prints".
    shown = text.index("```", text.index("It prints", start)) + len("```")
    assert capsys.readouterr().out == text[shown : text.index("```", shown)].lstrip("\n")


OWN_SCENARIO = README.parent / "examples" / "own_scenario.py"


def own_scenario():
    """examples/own_scenario.py as a module."""
    found = importlib.util.spec_from_file_location("own_scenario_example", OWN_SCENARIO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_readme_shows_the_own_scenario_as_it_is():
    assert "```py\n" + OWN_SCENARIO.read_text() + "```\n" in README.read_text()


def test_the_own_scenario_runs_and_its_records_hold_every_arrival(capsys):
    own = own_scenario()
    own.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"records (3, {own.N_STATIONS}, {round(own.DURATION_S / own.DT_S)}) float32, cm/s²"
    assert [line.split(":")[0] for line in lines[1:]] == [
        "Rjb  0 to  10 km", "Rjb 10 to  30 km", "Rjb 30 to  60 km", "Rjb 60 to 100 km"]
    assert sum(int(line.split()[5]) for line in lines[1:]) == own.N_STATIONS

    # The README says the record is long enough: every station's record is the start of one
    # twice as long, bit for bit.
    arrays, _, _ = own.stations()
    runs = {}
    for duration_s in (own.DURATION_S, 2 * own.DURATION_S):
        own.DURATION_S = duration_s
        runs[duration_s] = own.run(own.orv.Simulator(own.config(), own.slip_model(), own.velocity_model()),
                                   arrays)
    short, long = runs.values()
    assert np.array_equal(short, long[..., : short.shape[2]])
