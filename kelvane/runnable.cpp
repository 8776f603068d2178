// The checks of what a simulator can run, and the messages of their refusals.
#include "kelvane/runnable.hpp"

#include <algorithm>
#include <cmath>

#include "kelvane/format.hpp"

namespace kelvane::runnable {

namespace {

// A first layer without the air layer for its P speed is refused to layered
// rays from this thickness on: the source gap (0.02 km, in 32 bits), the
// least distance of a source from the bottom of its layer (km).
constexpr float buried_receiver_min_km = static_cast<float>(ray::source_gap_km);

// The first code of `rayset` that is traced through the layers (any code but
// 0, negative codes included: the tracer places the source before it reads
// the code), in configuration order; none when every code is 0.
std::optional<std::int32_t> first_layered_code(std::span<const config::RayType> rayset) {
    const auto layered = std::find_if(rayset.begin(), rayset.end(),
                                      [](config::RayType code) { return code.code != 0; });
    if (layered == rayset.end()) return std::nullopt;
    return layered->code;
}

// Why a row's layered rays would start far above it, for its message.
struct ReasonText {
    std::string operator()(const StartAtReceiverLevel& why) const {
        return format("at or above the receivers' level ({} km deep)",
                      static_cast<float>(why.receiver_depth_km));
    }
    std::string operator()(const StartAboveItsLayer& why) const {
        return format("above the top ({} km deep) of the layer the ray would start in, "
                      "which is {} km thick, thinner than 0.02 km",
                      static_cast<float>(why.layer_top_km),
                      static_cast<float>(why.layer_thickness_km));
    }
    std::string operator()(const StartNearItsLayerTop& why) const {
        return format("less than 0.02 km below the top ({} km deep) of the layer the ray would "
                      "start in, which is {} km thick, thinner than 0.04 km (twice the 0.02 km "
                      "every source keeps off the interfaces of its layer)",
                      static_cast<float>(why.layer_top_km),
                      static_cast<float>(why.layer_thickness_km));
    }
    std::string operator()(const StartTooShallow&) const { return "less than half their depth"; }
    std::string operator()(const StartInSlowerLayer& why) const {
        return format("in a layer of shear speed {} km/s, less than half the {} km/s of the "
                      "layer that holds them",
                      static_cast<float>(why.start_vsh_km_s), static_cast<float>(own_vsh_km_s));
    }

    double own_vsh_km_s;  // the shear speed of the layer holding the centres (km/s)
};

}  // namespace

// ---- messages ---------------------------------------------------------------

std::string display(const InconsistentSegments& error) {
    return format(
        "segment {} has {} = {} km, but segment 0 has {} km; every segment must be diced "
        "the same way because the subfault size is one quantity for the whole run",
        error.segment, error.dimension, error.found, error.expected);
}

std::string display(const UnplaceableSegment& error) {
    std::string message = format(
        "segment {} has its origin (the middle of its top edge) at latitude_deg {} and "
        "longitude_deg {}, which names no place a fault can be laid out from: its latitude must "
        "lie strictly between -90 and 90 degrees (at a pole no direction is east, so the strike "
        "has nothing to be measured from) and its longitude must be finite",
        error.segment, error.latitude_deg, error.longitude_deg);
    if (std::isfinite(error.latitude_deg) && std::fabs(error.latitude_deg) > 90.0f) {
        message += "; latitude and longitude may be swapped";
    }
    return message;
}

std::string display(const SingleLayerModel& error) {
    return format(
        "the velocity model is a single layer {} km deep with a P speed of {} km/s and "
        "gets no air layer, so there is no layer below the receiver level for the site "
        "amplification of any ray; a model needs a second layer, or a first layer deeper "
        "than 0.001 km with a P speed above 0.01 km/s",
        error.depth_km, error.vp_km_s);
}

std::string display(const NoLayerBelowReceiver& error) {
    return format(
        "no layer below the receiver layer of this {}-layer velocity model (air layer "
        "included) has positive thickness, so ray type {} cannot be traced; every ray "
        "type but 0 is traced through the layers below the receiver layer and needs one "
        "of positive thickness",
        error.layer_count, error.ray_code);
}

std::string display(const BuriedReceiver& error) {
    return format(
        "the first layer of the velocity model is {} km thick with a P speed of {} km/s "
        "and gets no air layer, so the receivers lie at its bottom, {} km deep; ray type "
        "{} and every other layered ray measure a source's distance to the edges of its "
        "layer without this layer, which leaves a source 0.02 km above an interface (the "
        "closest any source lies) no way down to it, or a negative one, so over this model "
        "only ray type 0 can be used (a first layer thinner than 0.02 km, or with a P "
        "speed above 0.01 km/s, which gets the air layer, serves every ray)",
        error.thickness_km, error.vp_km_s, error.thickness_km, error.ray_code);
}

std::string display(const NegativeThickness& error) {
    return format(
        "layer {} of the velocity model (counted from 0) is {} km thick; ray type {} and "
        "every other layered ray sum the layers' thicknesses into the depths of their "
        "interfaces and the lengths of their paths, which a negative thickness makes "
        "negative, so over this model only ray type 0 can be used; give every layer a "
        "thickness of 0 or more",
        error.layer_index, error.thickness_km, error.ray_code);
}

std::string display(const NoSubfaultCarriesMoment& error) {
    return format(
        "the slip model has a total moment of {} dyne-cm, but no subfault's moment "
        "weight (slip in cm × shear speed² × density × subfault area, at the depth of "
        "its row) exceeds 0.001, so the moment cannot be shared among the subfaults; "
        "subfaults whose centres lie in the air layer carry almost no moment: give at least "
        "one subfault below it (deeper than 0.0001 km) slip enough for a weight above 0.001",
        error.total_moment_dyn_cm);
}

std::string display(const SourceFarAboveTrace& error) {
    return format(
        "ray type {} would trace the subfaults of segment {} whose centres lie {} km deep "
        "(down-dip row {}, counted from 0) from {} km deep, {}: no interface of the "
        "velocity model lies below them, and a layered ray from below the model starts "
        "0.02 km above the bottom of its deepest layer with thickness, whatever the "
        "source's depth, so this ray's length, attenuation and travel time would not be "
        "those of these subfaults; extend the velocity model below the fault, so that "
        "its last interface lies deeper than the fault, with layers slower than "
        "vs_moho_km_s (the model is cut at the first layer whose shear speed reaches "
        "vs_moho_km_s, which becomes the half-space), or use ray type 0 alone. If the "
        "half-space these subfaults lie in (shear speed {} km/s) is the mantle below the "
        "Moho, such a layer, or a vs_moho_km_s raised above its speed, moves the Moho down "
        "to the layer's bottom, and with it where the Moho reflections and multiples turn",
        error.ray_code, error.segment, error.source_depth_km, error.row,
        static_cast<float>(error.traced_depth_km),
        std::visit(ReasonText{error.own_vsh_km_s}, error.reason),
        static_cast<float>(error.own_vsh_km_s));
}

std::string display(const RecordTooLong& error) {
    return format(
        "a record of duration_s {} s at dt {} s has {} samples per component, more than the {} "
        "a record can hold (3 rows of 4-byte values within a signed 64-bit byte count), so no "
        "batch of it can be represented; shorten the duration or lengthen dt",
        error.duration_s, error.dt_s,
        config::RecordParameters{error.duration_s, error.dt_s}.sample_quotient(),
        max_record_samples);
}

// ---- checks -----------------------------------------------------------------

std::optional<InconsistentSegments> dicing_mismatch(const input::StochModel& slip) {
    if (slip.segments.empty()) return std::nullopt;
    const input::Segment& reference = slip.segments[0];
    for (std::size_t k = 1; k < slip.segments.size(); ++k) {
        const input::Segment& segment = slip.segments[k];
        if (!(segment.subfault_length_km == reference.subfault_length_km)) {
            return InconsistentSegments{k, "subfault_length_km", segment.subfault_length_km,
                                        reference.subfault_length_km};
        }
        if (!(segment.subfault_width_km == reference.subfault_width_km)) {
            return InconsistentSegments{k, "subfault_width_km", segment.subfault_width_km,
                                        reference.subfault_width_km};
        }
    }
    return std::nullopt;
}

std::optional<UnplaceableSegment> unplaceable_segment(const input::StochModel& slip) {
    for (std::size_t k = 0; k < slip.segments.size(); ++k) {
        const input::Segment& segment = slip.segments[k];
        // A NaN latitude fails both comparisons.
        const bool on_globe = segment.fault_lat_deg > -90.0f && segment.fault_lat_deg < 90.0f &&
                              std::isfinite(segment.fault_lon_deg);
        if (!on_globe) return UnplaceableSegment{k, segment.fault_lat_deg, segment.fault_lon_deg};
    }
    return std::nullopt;
}

// - Every pair placed on the record goes through the site amplification,
//   whose walk starts at layer 1, below the receiver level: over a single
//   layer no ray can be placed (a prepared model of one layer gets the air
//   layer only when it is deeper than 0.001 km with a P speed above
//   0.01 km/s). A record of no samples places no pair.
// - A layered ray starts in a layer below the receiver layer that has
//   positive thickness; the tracer faults when there is none, whatever the
//   source depth. Code 0 needs no such layer. The test `thickness_km > 0` is
//   the tracer's own (its 64-bit thickness is this one widened exactly; a
//   NaN thickness is not positive).
std::optional<CrustShortfall> crust_shortfall(std::span<const state::InputLayer> layers,
                                              std::span<const config::RayType> rayset,
                                              std::size_t ndata) {
    if (rayset.empty()) return std::nullopt;
    if (layers.size() < 2 && ndata > 0) {
        return SingleLayerModel{layers.front().depth_km, layers.front().vp_km_s};
    }
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    if (!layered) return std::nullopt;
    const bool has_thickness = std::any_of(layers.begin() + 1, layers.end(),
                                           [](const state::InputLayer& layer) {
                                               return layer.thickness_km > 0.0f;
                                           });
    if (!has_thickness) return NoLayerBelowReceiver{layers.size(), *layered};
    // The spreading of a layered ray measures the source's distance to the
    // edge of its layer in a frame that leaves out layer 0, which is right
    // within layer 0's thickness: 0.1 mm for the air layer, at most 1 m for a
    // first layer that gets none because it is that thin. A first layer left
    // without the air layer for its P speed (at most 0.01 km/s, compared as
    // the air-layer test compares it: a caller's own air layer) shortens the
    // first leg of every downgoing ray by its thickness. No source lies
    // closer than the source gap to the bottom of its layer, so a layer
    // thinner than the gap leaves every leg a length (metres short at most,
    // the records within a few per cent of the same crust without it), while
    // one at least as thick leaves a source the gap above an interface no
    // first leg or a negative one, and the records grow with its thickness
    // (3.5 times too strong under 3 km).
    const state::InputLayer& first = layers.front();
    if (first.thickness_km >= buried_receiver_min_km &&
        first.vp_km_s <= input::air_layer_min_vp_km_s) {
        return BuriedReceiver{first.thickness_km, first.vp_km_s, *layered};
    }
    return std::nullopt;
}

// The tracer sums thicknesses into interface depths and path lengths: a
// negative one leaves rays negative lengths and a source above the top of its
// own layer, and can take every positive count off a ray, whose ray parameter
// is then unbounded.
std::optional<NegativeThickness> negative_thickness(std::span<const state::InputLayer> prepared,
                                                    std::span<const config::RayType> rayset) {
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    if (!layered) return std::nullopt;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
        if (prepared[k].thickness_km < 0.0f) {
            return NegativeThickness{k, prepared[k].thickness_km, *layered};
        }
    }
    return std::nullopt;
}

std::optional<NoSubfaultCarriesMoment> unshared_moment(float total_moment_dyn_cm,
                                                       std::size_t subfault_count) {
    if (subfault_count == 0 && total_moment_dyn_cm > 0.0f) {
        return NoSubfaultCarriesMoment{total_moment_dyn_cm};
    }
    return std::nullopt;
}

std::optional<RecordTooLong> record_too_long(const config::RecordParameters& record) {
    if (std::isinf(record.sample_quotient())) return std::nullopt;
    if (record.sample_count() <= max_record_samples) return std::nullopt;
    return RecordTooLong{record.duration_s, record.dt_s};
}

std::optional<FarAboveReason> start_far_above(std::span<const state::Layer> layers, float depth_km,
                                              std::size_t own_layer,
                                              const ray::SourcePlacement& placement) {
    if (!placement.below_model || std::isnan(depth_km)) return std::nullopt;
    const double receiver_depth_km = layers[0].thickness_km;
    if (placement.depth_km <= receiver_depth_km) return StartAtReceiverLevel{receiver_depth_km};
    const state::Layer& start = layers[placement.layer];
    const double top_km = ray::layer_top_km(layers, placement.layer);
    if (placement.depth_km < top_km) return StartAboveItsLayer{top_km, start.thickness_km};
    if (static_cast<double>(depth_km) > max_traced_depth_ratio * placement.depth_km) {
        return StartTooShallow{};
    }
    if (start.vsh_km_s < min_start_speed_fraction * layers[own_layer].vsh_km_s) {
        return StartInSlowerLayer{start.vsh_km_s};
    }
    // The start lies the start layer's thickness less the gap below its top.
    if (start.thickness_km < 2.0 * ray::source_gap_km) {
        return StartNearItsLayerTop{top_km, start.thickness_km};
    }
    return std::nullopt;
}

std::optional<SourceFarAboveTrace> first_row_traced_far_above(
    std::span<const TracedRow> rows, std::span<const state::Layer> layers,
    std::span<const config::RayType> rayset) {
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    if (!layered) return std::nullopt;
    for (const TracedRow& row : rows) {
        const ray::SourcePlacement placement =
            ray::place_source(layers, static_cast<double>(row.depth_km));
        const std::optional<FarAboveReason> why =
            start_far_above(layers, row.depth_km, row.layer, placement);
        if (!why) continue;
        return SourceFarAboveTrace{row.segment, row.row, row.depth_km, placement.depth_km,
                                   layers[row.layer].vsh_km_s, *why, *layered};
    }
    return std::nullopt;
}

}  // namespace kelvane::runnable
