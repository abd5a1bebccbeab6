#!/usr/bin/env python3
"""A model of a step's time on many nodes, from the cost per cell measured here
(bench/results/slab_scaling.csv, written from dendrite_slab_bench) and a stated
cluster; prints the projection tables of docs/performance.md in Markdown.

    bench/scaling_model.py [bench/results/slab_scaling.csv]

The time of a step on N nodes, one process of all the node's cores each:
    compute  cells / N * c1 / (cores * e)       c1 the cost per cell and core measured
                                                 on one thread, e the efficiency of the
                                                 threads measured at two
    halo     F * 2 * (alpha + bytes / beta)      F ghost fills a step, each sending one
                                                 face to either neighbour in turn
    agree    2 * alpha * log2 N                  the stop flags' reduction after a pass
Slabs exchange whole layers: waited for after the sweep (compute + halo), or,
as built, sent while the layers between the edges are swept (max of compute
and halo); the model also gives pencils of about sqrt N x sqrt N processes
(four faces, each about 1/sqrt N of a layer, waited for), not built.
"""

import csv
import math
import sys
from pathlib import Path

# The stated cluster: nodes of two 32-core processors; 100 Gb/s InfiniBand.
CORES = 64
ALPHA = 2e-6  # s, one message's latency
BETA = 12e9  # bytes/s, one direction's bandwidth
NODES = [1, 2, 4, 8, 16, 32, 64]
# Ghost fills a step: psi, its step, c, e^u (quantitative); psi, its step, U
# once a U sub-step (thermal, one sub-step).
FILLS = {"quantitative": 4, "thermal": 3}
# A plane's cost per cell and step on one thread (docs/performance.md: the
# wavefront solver on 2800^2, AVX-512), and its steps a pass on a node.
PLANE_NS = 4.61
PLANE_STEPS_PER_PASS = 8


def measured(path: Path) -> dict:
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    cost = {(r["model"], r["scaling"], int(r["processes"]), int(r["threads"])): float(r["ns_per_cell_step"])
            for r in rows}
    out = {}
    for model in FILLS:
        one, two = cost[(model, "strong", 1, 1)], cost[(model, "strong", 1, 2)]
        out[model] = {"c1": one * 1e-9, "e": one / (2 * two)}
    return out


def box_times(c1: float, e: float, fills: int, side: int, nodes: int) -> dict:
    cells = side ** 3
    compute = cells / nodes * c1 / (CORES * e)
    layer = (side + 2) ** 2 * 8
    agree = 2 * ALPHA * math.log2(nodes) if nodes > 1 else 0.0
    slab_halo = fills * 2 * (ALPHA + layer / BETA) if nodes > 1 else 0.0
    # Pencils of py x pz processes, py the power of two nearest below sqrt N:
    # two faces along z of 1/py of a layer where pz > 1, two along y of 1/pz
    # of one where py > 1.
    py = 2 ** (int(math.log2(nodes)) // 2)
    pz = nodes // py
    pencil_faces = (2 * (ALPHA + layer / py / BETA) if pz > 1 else 0.0) + (
        2 * (ALPHA + layer / pz / BETA) if py > 1 else 0.0)
    pencil_halo = fills * pencil_faces
    return {"compute": compute, "slabs": compute + slab_halo + agree,
            "overlapped": max(compute, slab_halo) + agree, "pencils": compute + pencil_halo + agree}


def plane_times(e: float, side: int, nodes: int) -> dict:
    """Row slabs of a plane exchanging halos a pass deep (2 rows a step) once a pass."""
    rows = side / nodes
    halo_rows = 2 * PLANE_STEPS_PER_PASS if nodes > 1 else 0
    redundant = 2 * halo_rows / rows if nodes > 1 else 0.0  # the rows a pass computes twice
    compute = side * side / nodes * PLANE_NS * 1e-9 / (CORES * e) * (1 + redundant)
    bytes_per_pass = 4 * halo_rows * (side + 2) * 8
    halo = 2 * (ALPHA + bytes_per_pass / BETA) / PLANE_STEPS_PER_PASS if nodes > 1 else 0.0
    agree = 2 * ALPHA * math.log2(nodes) / PLANE_STEPS_PER_PASS if nodes > 1 else 0.0
    return {"compute": compute, "total": compute + halo + agree, "redundant": redundant}


def ms(t: float) -> str:
    return f"{t * 1e3:.2f}"


def main(argv):
    path = Path(argv[1]) if len(argv) > 1 else Path(__file__).parent / "results" / "slab_scaling.csv"
    costs = measured(path)
    for model, fills in FILLS.items():
        c = costs[model]
        print(f"\n{model} box of 1024^3 (c1 = {c['c1'] * 1e9:.2f} ns, e = {c['e']:.2f}, {fills} fills a step): "
              f"ms a step, efficiency against one node\n")
        print("| nodes | compute | slabs, waited for | slabs overlapped (built) | efficiency | pencils | efficiency |")
        print("|---|---|---|---|---|---|---|")
        one = box_times(c["c1"], c["e"], fills, 1024, 1)["slabs"]
        for n in NODES:
            t = box_times(c["c1"], c["e"], fills, 1024, n)
            print(f"| {n} | {ms(t['compute'])} | {ms(t['slabs'])} | {ms(t['overlapped'])} | "
                  f"{one / (n * t['overlapped']):.0%} | {ms(t['pencils'])} | {one / (n * t['pencils']):.0%} |")
    e = costs["quantitative"]["e"]
    print(f"\nquantitative plane of 16384^2 (row slabs, halos {2 * PLANE_STEPS_PER_PASS} rows deep exchanged once "
          f"every {PLANE_STEPS_PER_PASS} steps, as built): ms a step\n")
    print("| nodes | compute (with redundant rows) | redundant rows | step | efficiency |")
    print("|---|---|---|---|---|")
    one = plane_times(e, 16384, 1)["total"]
    for n in NODES:
        t = plane_times(e, 16384, n)
        print(f"| {n} | {ms(t['compute'])} | {t['redundant']:.1%} | {ms(t['total'])} | {one / (n * t['total']):.0%} |")


if __name__ == "__main__":
    main(sys.argv)
