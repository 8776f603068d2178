"""Crusts and sources the layered rays (codes 1 and up) can and cannot trace:
subfaults below the model, thin covers, a layer of no thickness, a caller's
own air layer. Records are judged by their amplitudes: against the straight
ray (code 0), which knows nothing of the layers, against range, and against a
neighbouring input (the same crust extended below the fault, a layer metres
thicker)."""

import numpy as np
import pytest

import _orvinta as o
import support

LAT, LON = 34.0, -118.0


def crust(thickness_km, vsh_km_s, vp_km_s=None, vs_moho_km_s=9.0):
    """Layers of `thickness_km` and shear speed `vsh_km_s` (P speed 1.73 times
    it unless given), density 2.6 and Qs 40 times the shear speed; the last is
    the half-space."""
    n = len(thickness_km)
    vs = np.array(vsh_km_s, float)
    vp = np.array(vp_km_s, float) if vp_km_s is not None else vs * 1.73
    qs = (40.0 * vs).astype(np.float32)
    return o.VelocityModel1D(
        thickness_km=np.array(thickness_km, np.float32), vp_km_s=vp, vsh_km_s=vs,
        density_g_cm3=np.full(n, 2.6), quality_factor_p=2 * qs, quality_factor_s=qs,
        vs_moho_km_s=vs_moho_km_s)


def extended(thickness_km, vsh_km_s):
    """The same crust with its half-space starting 20 km deeper, below every
    fault of these tests."""
    return crust(list(thickness_km[:-1]) + [20.0, 0.0], list(vsh_km_s) + [vsh_km_s[-1]])


def row(centre_km, size_km=1.0):
    """One vertical subfault whose centre lies `centre_km` deep."""
    g = lambda value: np.full((1, 1), value, np.float32)
    return o.FaultSegment(
        longitude_deg=LON, latitude_deg=LAT, strike_deg=0.0, dip_deg=90.0, rake_deg=0.0,
        top_depth_km=centre_km - size_km / 2, subfault_length_km=size_km,
        subfault_width_km=size_km, hypocentre_along_strike_km=0.5, hypocentre_down_dip_km=0.5,
        slip=g(100.0), rise_time_s=g(1.0), rupture_time_s=g(0.0), stress_drop_bars=g(50.0))


def simulator(rays, segment, velocity_model, duration_s=150.0):
    return o.Simulator(support.config(rayset=rays, duration_s=duration_s, path_duration_model=11),
                       o.SlipModel([segment]), velocity_model)


def stations_east(km, seeds=5):
    """`seeds` stations with seeds 0, 1, ... at each distance `km` due east."""
    km = np.repeat(np.asarray(km, float), seeds)
    return dict(
        latitude_deg=np.full(len(km), LAT, np.float32),
        longitude_deg=(LON + km / (111.32 * np.cos(np.radians(LAT)))).astype(np.float32),
        station_seed=np.tile(np.arange(seeds, dtype=np.uint64), len(km) // seeds),
        kappa_s=np.full(len(km), 0.04, np.float32),
        q_frequency_exponent=np.full(len(km), 0.6, np.float32))


def peaks(sim, km, seeds=5):
    """The median over the seeds of the larger horizontal peak, at each distance."""
    acc = sim.run_stations(**stations_east(km, seeds))
    return np.median(np.abs(acc[:2]).max(axis=(0, 2)).reshape(len(km), seeds), axis=1)


f32 = support.f32


# (case, layers (thickness km, shear speed km/s), subfault centre km, rays, why)
# A subfault below every interface is traced from 0.02 km above the bottom of
# the deepest layer with thickness, whatever its depth. The first four used to
# give a ray with no positive crossing count (timed at its fastest speed, with
# one length at every range); under 5 m of soil over a centre at 3 km, code 1
# gave 60 cm/s² at 60 km against code 0's 0.58, and under 30 m over a centre
# at 10 km, 2.8e4 cm/s² against 25.
AT_RECEIVERS = "at or above the receivers' level (0.0001 km deep)"
# The end of every such message: the way out, and what it costs below the Moho.
MOHO_ADVICE = (
    "extend the velocity model below the fault, so that its last interface lies deeper than the "
    "fault, with layers slower than vs_moho_km_s (the model is cut at the first layer whose shear "
    "speed reaches vs_moho_km_s, which becomes the half-space), or use ray type 0 alone. If the "
    "half-space these subfaults lie in (shear speed {} km/s) is the mantle below the Moho, such a "
    "layer moves the Moho down to its bottom, and with it where the Moho reflections and "
    "multiples turn; a layer added at the mantle's own speed needs vs_moho_km_s raised above "
    "that speed as well, while a raised vs_moho_km_s alone adds no layer (it keeps only layers "
    "listed below the cut)")
HALF = "less than 1/2 of their depth"
REFUSED = [
    ("2 m of soil, one multiple", ((0.002, 0), (0.6, 3.5)), 3.0, (3,), AT_RECEIVERS),
    ("2 m of soil, two multiples", ((0.002, 0), (0.6, 3.5)), 3.0, (5,), AT_RECEIVERS),
    ("6 m of soil, one multiple", ((0.006, 0), (0.6, 3.5)), 3.0, (3,), AT_RECEIVERS),
    ("20 m of soil, the direct ray", ((0.02, 0), (0.6, 3.5)), 3.0, (1,), AT_RECEIVERS),
    ("5 m of soil, centre 3 km", ((0.005, 0), (0.6, 4.0)), 3.0, (1, 2), AT_RECEIVERS),
    ("5 m of soil, centre 0.03 km", ((0.005, 0), (0.6, 4.0)), 0.03, (2,), AT_RECEIVERS),
    ("21 m of soil, centre 5 km", ((0.021, 0), (0.6, 3.5)), 5.0, (0, 1), HALF),
    ("30 m of soil, centre 10 km", ((0.03, 0), (0.6, 3.5)), 10.0, (1,), HALF),
    ("300 m of soil, centre 5 km", ((0.3, 0), (0.6, 3.5)), 5.0, (2,), HALF),
    ("1 km of soil, centre 5 km", ((1.0, 0), (0.6, 3.5)), 5.0, (1,), HALF),
    ("100 m of soil, centre 0.15 km", ((0.1, 0), (0.6, 3.5)), 0.15, (1,),
     "in a layer of shear speed 0.6 km/s, less than 0.5 times the 3.5 km/s of the layer that "
     "holds them"),
    ("a 0.1 m layer at the base of 3 km, centre 4 km", ((3.0, 0.0001, 0), (3.0, 3.3, 3.6)), 4.0,
     (1,), "above the top (3.0001 km deep) of the layer the ray would start in, which is "
     "0.0001 km thick, thinner than 0.02 km"),
]


@pytest.mark.parametrize("case, layers, centre_km, rays, why", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_subfault_traced_from_far_above_itself_is_refused(case, layers, centre_km, rays, why):
    thickness, vs = layers
    with pytest.raises(ValueError) as raised:
        simulator(rays, row(centre_km), crust(thickness, vs))
    # The start: the air layer and the layers with thickness, less the gap,
    # each as its 32-bit value, summed in 64 bits.
    traced = sum(float(np.float32(t)) for t in (1e-4, *thickness)) - float(np.float32(0.02))
    # The centre as the engine places it: top edge + half the width, in 32 bits.
    centre = np.float32(0.5) + np.float32(centre_km - 0.5)
    code = next(c for c in rays if c != 0)
    assert str(raised.value).startswith(
        f"ray type {code} would trace the subfaults of segment 0 whose centres lie "
        f"{f32(centre)} km deep (down-dip row 0, counted from 0) from {f32(traced)} km deep, "
        f"{why}: no interface of the velocity model lies below them")
    assert str(raised.value).endswith(MOHO_ADVICE.format(f32(vs[-1])))
    # Both ways out the message names run, and the crust extended below the
    # fault gives layered rays of the straight ray's size, falling with range.
    straight = peaks(simulator((0,), row(centre_km), crust(thickness, vs)), [5.0, 60.0])
    assert (straight > 0).all() and straight[1] < straight[0] / 3
    layered = peaks(simulator((1,), row(centre_km), extended(thickness, vs)), [5.0, 60.0])
    np.testing.assert_allclose(layered, straight, rtol=0.5)


# (case, layers, subfault centres (km), rays): below the model, but the ray
# starts in a layer like the subfault's own, not far above it.
ACCEPTED = [
    ("7 km over a centre at 9.5 km", ((7.0, 0), (3.0, 3.5)), 9.5),
    ("a fault reaching 2 km below a 26 km crust", ((1, 5, 20, 0), (1.5, 3.0, 3.5, 4.6)), 27.5),
    ("100 m of 3 km/s over a centre at 0.15 km", ((0.1, 0), (3.0, 3.5)), 0.15),
]


@pytest.mark.parametrize("case, layers, centre_km", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_a_subfault_just_below_the_model_runs_with_records_of_its_size(case, layers, centre_km):
    thickness, vs = layers
    segment = row(centre_km, size_km=min(1.0, centre_km))
    km = [5.0, 30.0, 60.0]
    straight = peaks(simulator((0,), segment, crust(thickness, vs)), km)
    method = peaks(simulator((1,), segment, extended(thickness, vs)), km)
    for code in (1, 2):
        layered = peaks(simulator((code,), segment, crust(thickness, vs)), km)
        assert (np.diff(layered) < 0).all(), (code, layered)
        np.testing.assert_allclose(layered, straight, rtol=0.6, err_msg=f"code {code}")
        np.testing.assert_allclose(layered, method, rtol=0.6, err_msg=f"code {code}")


# 1 km of 2.0 km/s over a `t` km layer of 3.0 km/s over a 3.5 km/s half-space,
# the subfault centre 1.5 km deep (1.5 times its start, in a start layer of
# 0.86 the half-space's speed); and 0.6 km of 1.6 over 3.3 and 3.6 km/s, the
# centre 1.1 km deep. Below the model the rays start the gap (0.02 km) above
# the bottom of the thin layer: less than the gap below its top when it is
# thinner than 0.04 km, where the ray parameter stayed at its bound from the
# epicentre on and the records stopped falling with range (at 0.0200001 km,
# 2, 15, 38, 185 and 1100 times the same subfault in the model extended below
# it at 5, 30, 60, 150 and 300 km; at 0.03 km, 5 times at 300 km).
THIN_START = [((1.0, 0), (2.0, 3.0, 3.5), 1.5), ((0.6, 0), (1.6, 3.3, 3.6), 1.1)]


@pytest.mark.parametrize("cover, vs, centre_km", THIN_START)
@pytest.mark.parametrize("thickness_km, refused", [(0.0200001, True), (0.021, True), (0.03, True),
                                                   (0.0399, True), (0.04, False), (0.05, False),
                                                   (0.1, False)])
def test_a_start_less_than_the_gap_below_its_layers_top_is_refused(cover, vs, centre_km,
                                                                   thickness_km, refused):
    thickness = (cover[0], thickness_km, 0)
    if refused:
        with pytest.raises(ValueError) as raised:
            simulator((1,), row(centre_km), crust(thickness, vs))
        assert (f"less than 0.02 km below the top ({f32(np.float32(1e-4) + np.float32(cover[0]))} "
                f"km deep) of the layer the ray would start in, which is {f32(thickness_km)} km "
                "thick, thinner than 0.04 km") in str(raised.value)
        return
    km = [5.0, 30.0, 60.0, 150.0, 300.0]
    layered = peaks(simulator((1,), row(centre_km), crust(thickness, vs), duration_s=200.0), km)
    method = peaks(simulator((1,), row(centre_km), extended(thickness, vs), duration_s=200.0), km)
    assert (np.diff(layered) < 0).all(), layered
    ratio = layered / method
    assert (ratio > 0.45).all() and (ratio < 1.6).all(), ratio


# 1 km of 2.0 km/s, a thin layer of 2.5 km/s (slower than the layer below it)
# or 3.2 km/s (faster), 5 km of 2.8 km/s over a 3.5 km/s half-space. A
# subfault centre inside the thin layer, or less than 0.02 km below its top,
# would start its layered rays the gap above the layer's bottom, so less than
# the gap below its top when the layer is thinner than 0.04 km: the direct
# ray's parameter then stays at its bound and its records stop falling with
# range. Under 20.0001 m, from 1.01 km, code 1 gave 1.8, 16, 49, 376 and 3158
# times the records of the same crust with that layer 50 m thick at 5, 30,
# 60, 150 and 300 km; under 21 m, 440 times at 300 km; under 30 m, 8 times.
# A centre just above the layer, or below it, starts the gap off the
# interfaces of a thicker layer and is accepted.
def thin_layer_crust(thickness_km, vs_km_s):
    return crust((1.0, thickness_km, 5.0, 0), (2.0, vs_km_s, 2.8, 3.5))


THIN_INSIDE = [(t, centre, t < 0.04 and 1.0 < centre < 1.02)
               for t in (0.0200001, 0.03, 0.0399, 0.04, 0.05)
               for centre in (0.99, 1.005, 1.01, 1.019, 1.07)]


@pytest.mark.parametrize("vs_km_s", [2.5, 3.2])
@pytest.mark.parametrize("thickness_km, centre_km, refused", THIN_INSIDE)
def test_a_start_inside_the_model_less_than_the_gap_below_its_layers_top_is_refused(
        vs_km_s, thickness_km, centre_km, refused):
    if refused:
        with pytest.raises(ValueError) as raised:
            simulator((0, 2), row(centre_km), thin_layer_crust(thickness_km, vs_km_s))
        centre = np.float32(0.5) + np.float32(centre_km - 0.5)
        bottom = np.float32(1.0) + np.float32(thickness_km)
        assert str(raised.value) == (
            f"ray type 2 would trace the subfaults of segment 0 whose centres lie {f32(centre)} "
            "km deep (down-dip row 0, counted from 0) from less than 0.02 km below the top of "
            f"layer 1 of the velocity model (counted from 0), which is {f32(thickness_km)} km "
            f"thick with its bottom {f32(bottom)} km deep: every layered ray's source is moved "
            "0.02 km off the interfaces of its layer, which a layer thinner than 0.04 km cannot "
            "give, and a ray that starts nearer the top of its layer keeps the ray parameter of a "
            "grazing ray at every range, so that its records stop falling with distance; "
            "thicken that layer to 0.04 km or more, or merge it into the layer above or below "
            "it, or use ray type 0 alone")
        return
    # Accepted: the direct ray falls with range, and within a few per cent
    # of the same subfault under that layer 50 m thick (a centre below the
    # layer moved down with it), out to 150 km.
    km = [5.0, 30.0, 60.0, 150.0]
    layered = peaks(simulator((1,), row(centre_km), thin_layer_crust(thickness_km, vs_km_s)), km)
    shifted = centre_km + (0.05 - thickness_km if centre_km > 1.02 else 0.0)
    thicker = peaks(simulator((1,), row(shifted), thin_layer_crust(0.05, vs_km_s)), km)
    assert (np.diff(layered) < 0).all(), layered
    np.testing.assert_allclose(layered, thicker, rtol=0.05)


# A crust of 2, 6 and 8 km over a 4.5 km/s mantle cut at vs_moho_km_s 4.5, and
# a subfault 34 km deep: 2.1 times the start of its layered rays. The mantle
# speed reaches the cut, so a layer of it added below the fault is cut away
# again; a slower one, or one with the cut raised above it, is kept; a cut
# raised alone adds no layer (the mantle stays the half-space).
MOHO_CRUST = ((2, 6, 8, 0), (2.6, 3.45, 3.75, 4.5))


@pytest.mark.parametrize("added_vs, vs_moho, accepted", [(4.5, 4.5, False), (4.49, 4.5, True),
                                                         (4.5, 9.9, True), (None, 5.0, False)])
def test_the_advice_for_a_fault_below_the_moho_can_be_followed(added_vs, vs_moho, accepted):
    thickness, vs = MOHO_CRUST
    with pytest.raises(ValueError) as raised:
        simulator((1,), row(34.0), crust(thickness, vs, vs_moho_km_s=4.5))
    assert str(raised.value).endswith(MOHO_ADVICE.format("4.5"))
    if added_vs is None:
        below = crust(thickness, vs, vs_moho_km_s=vs_moho)
    else:
        below = crust((2, 6, 8, 30, 0), (2.6, 3.45, 3.75, added_vs, 4.5), vs_moho_km_s=vs_moho)
    if not accepted:
        with pytest.raises(ValueError) as again:
            simulator((1,), row(34.0), below)
        assert str(again.value) == str(raised.value)
        return
    km = [2.0, 30.0, 100.0]
    layered = peaks(simulator((1,), row(34.0), below), km)
    straight = peaks(simulator((0,), row(34.0), below), km)
    assert (np.diff(layered) < 0).all(), layered
    np.testing.assert_allclose(layered, straight, rtol=0.2)


def test_only_rows_that_carry_moment_are_checked():
    # Three rows of 1 km under 1 km of soil: the two below it would start in
    # the soil, but carry no slip, so they are never traced.
    g = lambda values: np.array(values, np.float32).reshape(3, 1)
    kwargs = dict(longitude_deg=LON, latitude_deg=LAT, strike_deg=0.0, dip_deg=90.0,
                  rake_deg=0.0, top_depth_km=0.0, subfault_length_km=1.0, subfault_width_km=1.0,
                  hypocentre_along_strike_km=0.5, hypocentre_down_dip_km=0.5,
                  rise_time_s=g([1, 1, 1]), rupture_time_s=g([0, 0, 0]),
                  stress_drop_bars=g([50, 50, 50]))
    soil = crust((1.0, 0), (0.6, 3.5))
    sim = simulator((1,), o.FaultSegment(slip=g([100, 0, 0]), **kwargs), soil)
    assert np.isfinite(peaks(sim, [5.0])).all()
    with pytest.raises(ValueError, match="down-dip row 1, counted from 0"):
        simulator((1,), o.FaultSegment(slip=g([100, 1, 0]), **kwargs), soil)


# A 2 km layer, a layer of no thickness at 2 km (4.4 km/s), 5 and 20 km over
# the half-space; and the same crust without the layer of no thickness.
WITH_ZERO = ((2, 0, 5, 20, 0), (2.0, 4.4, 3.0, 3.5, 4.6))
WITHOUT_ZERO = ((2, 5, 20, 0), (2.0, 3.0, 3.5, 4.6))


def test_a_layer_of_no_thickness_bounds_no_ray_parameter():
    # It once bounded the direct ray's parameter at 1/4.4 s/km: from 10 km deep
    # at 150 km, code 1 arrived 7.8 s early at 27 times the amplitude of the
    # crust without the layer (9.9 cm/s² against 0.36).
    with_zero = crust(*WITH_ZERO, vs_moho_km_s=4.5)
    without = crust(*WITHOUT_ZERO, vs_moho_km_s=4.5)
    stations = stations_east([5.0, 150.0], seeds=1)
    for code in (1, 2):
        np.testing.assert_array_equal(
            simulator((code,), row(10.0), with_zero).run_stations(**stations),
            simulator((code,), row(10.0), without).run_stations(**stations), err_msg=f"code {code}")
    straight = peaks(simulator((0,), row(10.0), with_zero), [5.0, 150.0])
    direct = peaks(simulator((1,), row(10.0), with_zero), [5.0, 150.0])
    np.testing.assert_allclose(direct, straight, rtol=0.6)
    # It still reflects: a multiple turns at it, not at the Moho, and arrives
    # earlier than the multiple of the crust without it.
    first = []
    for velocity_model in (with_zero, without):
        acc = simulator((3,), row(10.0), velocity_model).run_stations(**stations)
        first.append(int(np.flatnonzero(np.abs(acc[:, 1]).max(axis=0))[0]))
    assert first[0] < first[1]


def callers_air(air_km):
    """The crust of `support.velocity_model` under a caller's own air layer
    `air_km` thick (P speed 0.005 km/s: the simulator adds none), or without
    one for 0."""
    kw = support.velocity_kwargs()
    layers = {k: kw[k] for k in ("thickness_km", "vp_km_s", "vsh_km_s", "density_g_cm3",
                                 "quality_factor_p", "quality_factor_s")}
    if air_km:
        for key, value in (("thickness_km", air_km), ("vp_km_s", 0.005), ("vsh_km_s", 0.003),
                           ("density_g_cm3", 0.0013), ("quality_factor_p", 100.0),
                           ("quality_factor_s", 50.0)):
            layers[key] = np.concatenate([[value], layers[key]]).astype(layers[key].dtype)
    return o.VelocityModel1D(vs_moho_km_s=kw["vs_moho_km_s"], **layers)


@pytest.mark.parametrize("air_km", [0.002, 0.005, 0.019])
def test_a_callers_air_layer_thinner_than_the_gap_serves_layered_rays(air_km):
    # Refused for a while; the records are those it gave before (their bits
    # are pinned by the engine tests), within 3 % of the crust without it.
    centre = row(3.0 + air_km)  # the same place below the crust's first interface
    for code in (1, 2, 4):
        under_air = peaks(simulator((code,), centre, callers_air(air_km)), [5.0, 50.0, 150.0])
        bare = peaks(simulator((code,), row(3.0), callers_air(0)), [5.0, 50.0, 150.0])
        np.testing.assert_allclose(under_air, bare, rtol=0.03, err_msg=f"code {code}")


@pytest.mark.parametrize("air_km", [0.02, 0.03, 3.0])
def test_a_callers_air_layer_as_thick_as_the_gap_is_refused_to_layered_rays(air_km):
    centre = row(5.0)
    with pytest.raises(ValueError) as raised:
        simulator((0, 2), centre, callers_air(air_km))
    assert str(raised.value).startswith(
        f"the first layer of the velocity model is {f32(air_km)} km thick with a P speed of 0.005 "
        f"km/s and gets no air layer, so the receivers lie at its bottom, {f32(air_km)} km deep; "
        f"ray type 2 and every other layered ray")
    straight = peaks(simulator((0,), centre, callers_air(air_km)), [5.0])
    assert np.isfinite(straight).all() and (straight > 0).all()
