"""Positions that name no place on the globe are refused before any work: a
station latitude outside -90 to 90 degrees or NaN and a station longitude that
is not finite by `run_stations`, a segment origin whose latitude is not
strictly between -90 and 90 degrees (a pole has no east to measure a strike
from) or whose longitude is not finite by `Simulator`. Such positions gave
records of zeros with a few NaN samples, and no error. The commonest of them
is latitude and longitude swapped."""

import numpy as np
import pytest

import _orvinta as o
import support

F32 = np.float32
BEYOND_90 = float(np.nextafter(F32(90.0), F32(np.inf)))
INF, NAN = float("inf"), float("nan")


f32 = support.f32


def station_refusal(argument, index, value):
    if argument == "longitude_deg":
        return (f"longitude_deg[{index}] is {f32(value)}: a station's longitude must be finite "
                "(degrees east)")
    message = (f"latitude_deg[{index}] is {f32(value)}: a station's latitude must lie between -90 "
               "and 90 degrees")
    return message + (" (latitude and longitude may be swapped)" if np.isfinite(value) else "")


def pole_simulator(lat_deg):
    """A fault whose origin lies 0.1 degree from the pole of `lat_deg`'s sign."""
    segment = support.segment(latitude_deg=np.sign(lat_deg) * 89.9, longitude_deg=0.0,
                              strike_deg=90.0)
    return o.Simulator(support.config(), o.SlipModel([segment]), support.velocity_model())


# (case, argument, value, refused): the value is given to station 1 of 3.
STATIONS = [
    ("latitude 90, the north pole", "latitude_deg", 90.0, False),
    ("latitude -90, the south pole", "latitude_deg", -90.0, False),
    ("the first float32 latitude beyond 90", "latitude_deg", BEYOND_90, True),
    ("latitude beyond -90", "latitude_deg", -BEYOND_90, True),
    ("a longitude given as the latitude", "latitude_deg", -118.4, True),
    ("latitude 95", "latitude_deg", 95.0, True),
    ("NaN latitude", "latitude_deg", NAN, True),
    ("infinite latitude", "latitude_deg", -INF, True),
    ("longitude 1e30", "longitude_deg", 1e30, False),
    ("infinite longitude", "longitude_deg", INF, True),
    ("negative infinite longitude", "longitude_deg", -INF, True),
    ("NaN longitude", "longitude_deg", NAN, True),
]


@pytest.mark.parametrize("case, argument, value, refused", STATIONS, ids=[c[0] for c in STATIONS])
def test_station_positions(case, argument, value, refused):
    arrays = support.stations(3)
    arrays[argument][1] = value
    near_pole = argument == "latitude_deg" and abs(value) == 90.0
    sim = pole_simulator(value) if near_pole else support.simulator()
    if not refused:
        acc = sim.run_stations(**arrays)
        assert acc.shape == (3, 3, 2000) and np.isfinite(acc).all()
        if near_pole:  # 11 km from the fault: an ordinary record
            assert 1.0 < np.abs(acc[:, 1]).max() < 1000.0
        return
    with pytest.raises(ValueError) as raised:
        sim.run_stations(**arrays)
    assert str(raised.value) == station_refusal(argument, 1, value)


def test_the_first_station_that_names_no_place_is_named():
    arrays = support.stations(5)
    arrays["longitude_deg"][0] = NAN
    arrays["latitude_deg"][3] = -118.0
    arrays["latitude_deg"][4] = NAN
    with pytest.raises(ValueError) as raised:
        support.simulator().run_stations(**arrays)
    # Latitudes are checked first, over the whole batch.
    assert str(raised.value) == station_refusal("latitude_deg", 3, -118.0)
    arrays["latitude_deg"][3:] = 34.0
    with pytest.raises(ValueError) as raised:
        support.simulator().run_stations(**arrays)
    assert str(raised.value) == station_refusal("longitude_deg", 0, NAN)


def segment_refusal(index, lat_deg, lon_deg):
    message = (f"segment {index} has its origin (the middle of its top edge) at latitude_deg "
               f"{f32(lat_deg)} and longitude_deg {f32(lon_deg)}, which names no place a fault can "
               "be laid out from: its latitude must lie strictly between -90 and 90 degrees (at a "
               "pole no direction is east, so the strike has nothing to be measured from) and its "
               "longitude must be finite")
    if np.isfinite(lat_deg) and abs(lat_deg) > 90.0:
        message += "; latitude and longitude may be swapped"
    return message


# (case, origin latitude, origin longitude, refused), given to segment 1 of 2.
SEGMENTS = [
    ("latitude 89.99", 89.99, 0.0, False),
    ("latitude -89.99", -89.99, 0.0, False),
    ("the north pole", 90.0, 0.0, True),
    ("the south pole", -90.0, 0.0, True),
    ("latitude 95", 95.0, 0.0, True),
    ("a longitude given as the latitude", -118.5, 34.0, True),
    ("NaN latitude", NAN, 0.0, True),
    ("infinite latitude", INF, 0.0, True),
    ("longitude 540", 34.0, 540.0, False),
    ("infinite longitude", 34.0, -INF, True),
    ("NaN longitude", 34.0, NAN, True),
]


@pytest.mark.parametrize("case, lat_deg, lon_deg, refused", SEGMENTS, ids=[c[0] for c in SEGMENTS])
def test_segment_origins(case, lat_deg, lon_deg, refused):
    segments = [support.segment(), support.segment(latitude_deg=lat_deg, longitude_deg=lon_deg)]
    if not refused:
        sim = o.Simulator(support.config(), o.SlipModel(segments), support.velocity_model())
        # A station 0.1 degree towards the equator from the second fault's origin.
        arrays = support.stations(1)
        arrays["latitude_deg"][0] = lat_deg - np.sign(lat_deg) * 0.1
        arrays["longitude_deg"][0] = lon_deg
        acc = sim.run_stations(**arrays)
        assert np.isfinite(acc).all() and 1.0 < np.abs(acc).max() < 1000.0
        return
    with pytest.raises(ValueError) as raised:
        o.Simulator(support.config(), o.SlipModel(segments), support.velocity_model())
    assert str(raised.value) == segment_refusal(1, lat_deg, lon_deg)


def test_a_position_another_thread_changes_during_a_batch_is_never_run_as_a_place():
    # The batch reads the positions in place, without the interpreter lock,
    # after it has checked them; another thread may write NaN in between. The
    # station run then faults on the position (PanicException) instead of
    # returning its record of zeros and NaN as success.
    import threading

    sim = support.simulator(duration_s=2.0)
    stations = support.stations(16)
    latitude = stations["latitude_deg"]
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            latitude[:] = NAN
            latitude[:] = 34.2

    outcomes = {"records": 0, "refused": 0, "fault": 0}
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(50):
            try:
                acc = sim.run_stations(**stations)
            except ValueError:
                outcomes["refused"] += 1
            except support.panic_type() as fault:
                assert "names no place" in str(fault)
                outcomes["fault"] += 1
            else:
                assert np.isfinite(acc).all()
                outcomes["records"] += 1
    finally:
        stop.set()
        flipper.join()
    assert sum(outcomes.values()) == 50, outcomes
