"""Every refusal of `Simulator` says what to change, and the refused input
changed as one of its remedies says, and only that, is accepted and runs: one
row per remedy of each kind of refusal, per reason of the refusal of
subfaults below the model, and for remedies that work only together (the
message then names both)."""

import numpy as np
import pytest

import _orvinta as o
import support
from test_layered_ray_crusts import crust, row, thin_layer_crust

F32 = np.float32


def build(segments=None, layers=None, **config):
    """A simulator of `support`'s defaults (rays 0, 1, 2) with these segments,
    velocity model and configuration overrides."""
    return o.Simulator(support.config(**config), o.SlipModel(segments or [support.segment()]),
                       layers or support.velocity_model())


def layers(thickness_km, vp_km_s, vs_moho_km_s=9.0):
    """Layers of `thickness_km` and `vp_km_s`, shear speed vp / 1.7."""
    n = len(thickness_km)
    vp = np.array(vp_km_s, float)
    return support.velocity_model(
        thickness_km=np.array(thickness_km, F32), vp_km_s=vp, vsh_km_s=vp / 1.7,
        density_g_cm3=np.full(n, 2.7), quality_factor_p=np.full(n, 200.0, F32),
        quality_factor_s=np.full(n, 100.0, F32), vs_moho_km_s=vs_moho_km_s)


def one_layer(thickness_km):
    return layers([thickness_km], [5.0])


def under_callers_air(air_km=0.5):
    """A caller's own air layer (P speed 0.005 km/s: the simulator adds none)
    over 10 km of rock and the half-space."""
    return layers([air_km, 10.0, 0.0], [0.005, 5.0, 6.0])


def flat(depth_km, slip_cm=100.0):
    """The default segment laid flat at `depth_km`."""
    return [support.segment(dip_deg=0.0, top_depth_km=depth_km, slip=support.grid(slip_cm))]


# The crust of 2, 6 and 8 km over a 4.6 km/s mantle, cut at vs_moho_km_s 4.5,
# and a subfault 34 km deep in the mantle.
MANTLE = ((2, 6, 8, 0), (2.6, 3.45, 3.75, 4.6))
MANTLE_EXTENDED = ((2, 6, 8, 30, 0), (2.6, 3.45, 3.75, 4.6, 4.6))
# 1 km of 2 km/s, 30 m of 2.5 km/s, 5 km of 2.8 km/s over 3.5 km/s, and a
# centre 1.01 km deep, inside the thin layer.
def thin_crust(thickness_km=0.03, merged=False):
    if merged:  # into the layer below: 5.03 km of 2.8 km/s
        return crust((1.0, 5.0 + thickness_km, 0), (2.0, 2.8, 3.5))
    return thin_layer_crust(thickness_km, 2.5)


MOMENT = "slip enough for a weight above 0.001"
TAKE_OUT = ("ray type -1 of the ray set is negative, which no velocity model serves (a station "
            "run faults at the first ray of it that it traces), so take it out of the ray set as "
            "well")

# (case, the refused input, the remedy its message names, the input changed as it says)
ADVICE = [
    ("segments diced differently",
     lambda: build([support.segment(), support.segment(subfault_length_km=3.0)]),
     "every segment must be diced the same way",
     lambda: build([support.segment(), support.segment(subfault_length_km=2.0)])),
    ("a segment origin with latitude and longitude swapped",
     lambda: build([support.segment(latitude_deg=-118.0, longitude_deg=34.0)]),
     "latitude and longitude may be swapped",
     lambda: build([support.segment(latitude_deg=34.0, longitude_deg=-118.0)])),
    ("a single layer under the straight ray, given a second",
     lambda: build(layers=one_layer(0.0), rayset=(0,)), "a model needs a second layer",
     lambda: build(layers=layers([0.0, 0.0], [5.0, 6.0]), rayset=(0,))),
    ("a single layer under the straight ray, made deeper than 0.001 km",
     lambda: build(layers=one_layer(0.0), rayset=(0,)),
     "or a first layer deeper than 0.001 km with a P speed above 0.01 km/s",
     lambda: build(layers=one_layer(5.0), rayset=(0,))),
    ("a single layer under layered rays, given a layer above it",
     lambda: build(layers=one_layer(0.0)),
     "add above it a layer that reaches below the fault, deeper than 0.001 km and with a P speed "
     "above 0.01 km/s",
     lambda: build(layers=layers([5.0, 0.0], [5.0, 5.0]))),
    ("a single layer under layered rays, given a second and the straight ray alone",
     lambda: build(layers=one_layer(0.0)),
     "or use ray type 0 alone with a second layer of any kind",
     lambda: build(layers=layers([0.0, 0.0], [5.0, 6.0]), rayset=(0,))),
    ("a half-space alone under the air layer, given a layer above it",
     lambda: build(layers=one_layer(5.0)),
     "add, above the half-space (the model's last layer, whose thickness is not used), a layer of "
     "positive thickness that reaches below the fault",
     lambda: build(layers=layers([5.0, 5.0], [5.0, 5.0]))),
    ("a first layer too thin for the air layer over the half-space, given a layer above it",
     lambda: build(layers=layers([0.0005, 10.0], [5.0, 6.0])),
     "a layer of positive thickness that reaches below the fault",
     lambda: build(layers=layers([0.0005, 10.0, 0.0], [5.0, 6.0, 6.0]))),
    ("a half-space alone under the air layer, the straight ray alone",
     lambda: build(layers=one_layer(5.0)), "or use ray type 0 alone",
     lambda: build(layers=one_layer(5.0), rayset=(0,))),
    ("a caller's air layer over the half-space, given a layer and made thinner than 0.02 km",
     lambda: build(layers=layers([3.0, 10.0], [0.005, 5.0])),
     "and make the first layer, 3 km thick with a P speed of 0.005 km/s, thinner than 0.02 km or "
     "faster than 0.01 km/s",
     lambda: build(layers=layers([0.019, 10.0, 0.0], [0.005, 5.0, 5.0]))),
    ("a caller's air layer over the half-space, given a layer and made faster than 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0], [0.005, 5.0])),
     "and make the first layer, 3 km thick with a P speed of 0.005 km/s, thinner than 0.02 km or "
     "faster than 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.5, 5.0, 5.0]))),
    ("a buried receiver, its layer made thinner than 0.02 km",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.005, 5.0, 6.0])),
     "a first layer thinner than 0.02 km",
     lambda: build(layers=layers([0.019, 10.0, 0.0], [0.005, 5.0, 6.0]))),
    ("a buried receiver, its layer given a P speed above 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.005, 5.0, 6.0])),
     "or with a P speed above 0.01 km/s",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.5, 5.0, 6.0]))),
    ("a negative thickness",
     lambda: build(layers=layers([2.0, -1.0, 10.0, 0.0], [4.0, 5.0, 6.0, 7.0])),
     "give every layer a thickness of 0 or more",
     lambda: build(layers=layers([2.0, 0.0, 10.0, 0.0], [4.0, 5.0, 6.0, 7.0]))),
    ("a moment no subfault carries, given slip",
     lambda: build([support.segment(slip=support.grid(3e-7))]), MOMENT,
     lambda: build([support.segment(slip=support.grid(1e-4))])),
    ("a flat fault in the air layer, moved below it",
     lambda: build(flat(0.0)),
     "give at least one subfault below it (deeper than 0.0001 km) " + MOMENT,
     lambda: build(flat(0.0002))),
    ("a flat fault in a caller's 0.5 km air layer, moved below it",
     lambda: build(flat(0.05, slip_cm=1.0), under_callers_air(), rayset=(0,)),
     "(P speed at most 0.01 km/s, down to 0.5 km deep) carry almost no moment: give at least one "
     "subfault below it (deeper than 0.5 km) " + MOMENT,
     lambda: build(flat(0.6, slip_cm=1.0), under_callers_air(), rayset=(0,))),
    ("a record longer than a record holds",
     lambda: build(duration_s=1e18, dt=1.0), "shorten the duration or lengthen dt",
     lambda: build(duration_s=60.0, dt=1.0 / 64)),
    ("a record whose sample count overflows, its dt lengthened",
     lambda: build(duration_s=40.0, dt=1e-45), "shorten the duration or lengthen dt",
     lambda: build(duration_s=40.0, dt=0.01)),
    ("a start in a 30 m layer, the layer thickened to 0.04 km",
     lambda: build([row(1.01)], thin_crust()), "thicken that layer to 0.04 km or more",
     lambda: build([row(1.01)], thin_crust(0.04))),
    ("a start in a 30 m layer, the layer merged into the one below",
     lambda: build([row(1.01)], thin_crust()), "or merge it into the layer above or below it",
     lambda: build([row(1.01)], thin_crust(merged=True))),
    ("a start in a 30 m layer, the straight ray alone",
     lambda: build([row(1.01)], thin_crust()), "or use ray type 0 alone",
     lambda: build([row(1.01)], thin_crust(), rayset=(0,))),
    ("a subfault in the mantle, a layer of its speed added under a raised cut",
     lambda: build([row(34.0)], crust(*MANTLE, vs_moho_km_s=4.5), rayset=(1, 2)),
     "a layer added at the mantle's own speed needs vs_moho_km_s raised above that speed as well",
     lambda: build([row(34.0)], crust(*MANTLE_EXTENDED, vs_moho_km_s=5.0), rayset=(1, 2))),
    ("a negative code and a subfault below the model, the model extended and the code taken out",
     lambda: build([row(34.0)], crust(*MANTLE, vs_moho_km_s=4.5), rayset=(0, -1)), TAKE_OUT,
     lambda: build([row(34.0)], crust(*MANTLE_EXTENDED, vs_moho_km_s=5.0), rayset=(0,))),
]

# Subfaults below the model, one per reason: the model extended below the
# fault with a layer slower than vs_moho_km_s, as the message says.
EXTEND = "extend the velocity model below the fault, so that its last interface lies deeper"
BELOW_MODEL = [
    ("at the receivers' level", ((0.005, 0), (0.6, 4.0)), 3.0, "at or above the receivers' level"),
    ("above its layer", ((3.0, 0.0001, 0), (3.0, 3.3, 3.6)), 4.0, "above the top"),
    ("less than half the depth", ((1.0, 0), (3.0, 3.5)), 2.5, "less than 1/2 of their depth"),
    ("a slower layer", ((0.1, 0), (0.6, 3.5)), 0.15, "in a layer of shear speed 0.6 km/s"),
    ("near its layer's top", ((1.0, 0.03, 0), (2.0, 3.0, 3.5)), 1.5, "less than 0.02 km below"),
    ("below the Moho", ((2, 6, 8, 0), (2.6, 3.45, 3.75, 4.5)), 34.0,
     "less than 1/2 of their depth"),
]
for case, (thickness, vs), centre_km, reason in BELOW_MODEL:
    moho = 4.5 if case == "below the Moho" else 9.0
    extended = (list(thickness[:-1]) + [centre_km + 5.0, 0], list(vs[:-1]) + [vs[-1] - 0.01, vs[-1]])
    ADVICE.append((
        f"a subfault below the model: {case}",
        lambda t=thickness, v=vs, c=centre_km, m=moho: build([row(c)], crust(t, v, vs_moho_km_s=m),
                                                             rayset=(1, 2)),
        reason,
        lambda t=extended, c=centre_km, m=moho: build([row(c)], crust(*t, vs_moho_km_s=m),
                                                      rayset=(1, 2))))


@pytest.mark.parametrize("case, refused, advice, followed", ADVICE, ids=[c[0] for c in ADVICE])
def test_the_advice_of_every_refusal_is_accepted_when_followed(case, refused, advice, followed):
    with pytest.raises(ValueError) as raised:
        refused()
    assert advice in str(raised.value)
    if case.startswith("a subfault below the model"):
        assert EXTEND in str(raised.value)
    acc = followed().run_stations(**support.stations(1))
    assert np.isfinite(acc).all() and acc.any()


# (case, the refused input, the remedy as written but without the one it
# needs beside it, which the message names)
NOT_ALONE = [
    ("a raised cut alone adds no layer below a subfault in the mantle",
     lambda: build([row(34.0)], crust(*MANTLE, vs_moho_km_s=5.0), rayset=(1, 2)),
     "while a raised vs_moho_km_s alone adds no layer"),
    ("a layer added above the half-space still leaves a caller's thick air layer",
     lambda: build(layers=layers([3.0, 10.0, 0.0], [0.005, 5.0, 5.0])),
     "or with a P speed above 0.01 km/s, which gets the air layer, serves every ray"),
    ("the model extended but the negative code kept",
     lambda: build([row(34.0)], crust(*MANTLE_EXTENDED, vs_moho_km_s=5.0), rayset=(0, -1)),
     None),
]


@pytest.mark.parametrize("case, half_followed, says", NOT_ALONE, ids=[c[0] for c in NOT_ALONE])
def test_a_remedy_that_needs_another_is_refused_or_faults_without_it(case, half_followed, says):
    if says is None:
        # No model serves a negative code: the first batch faults.
        with pytest.raises(support.panic_type(), match="ray type -1 is negative"):
            half_followed().run_stations(**support.stations(1))
        return
    with pytest.raises(ValueError) as raised:
        half_followed()
    assert says in str(raised.value)
