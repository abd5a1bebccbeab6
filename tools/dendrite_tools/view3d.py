"""Pictures of a box (a run of three dimensions): the crystal's surface psi = 0, mirrored from the
computed octant to the whole crystal, and the three mirror-plane sections of psi and of c or U.

The surface is extracted by VTK (flying edges, then decimation: filters that need no display) and
drawn by matplotlib's Agg backend: Debian's VTK renders through an X server only, which a batch
machine does not have.
"""

from __future__ import annotations

from pathlib import Path

from .run_dir import Grid, mirror, np, pyplot

# Triangles of the octant's surface kept for the picture (eight mirrored copies are drawn).
SURFACE_TRIANGLES = 40_000
VIEW_ELEVATION, VIEW_AZIMUTH = 22.0, 38.0


def octant_surface(psi: np.ndarray, dx: float) -> tuple[np.ndarray, np.ndarray]:
    """The psi = 0 surface of an octant psi[i, j, k] as vertices (n, 3) in lengths and triangles (m, 3)."""
    from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkFiltersCore import vtkDecimatePro, vtkFlyingEdges3D, vtkTriangleFilter

    image = vtkImageData()
    image.SetDimensions(*psi.shape)
    image.SetSpacing(dx, dx, dx)
    image.GetPointData().SetScalars(numpy_to_vtk(np.ascontiguousarray(psi.transpose(2, 1, 0)).ravel(), deep=True))
    edges = vtkFlyingEdges3D()
    edges.SetInputData(image)
    edges.SetValue(0, 0.0)
    triangles = vtkTriangleFilter()
    triangles.SetInputConnection(edges.GetOutputPort())
    triangles.Update()
    surface = triangles.GetOutput()
    if surface.GetNumberOfCells() > SURFACE_TRIANGLES:
        decimate = vtkDecimatePro()
        decimate.SetInputData(surface)
        decimate.SetTargetReduction(1.0 - SURFACE_TRIANGLES / surface.GetNumberOfCells())
        decimate.PreserveTopologyOn()
        decimate.BoundaryVertexDeletionOff()  # the edges on the mirror planes stay where they are
        decimate.Update()
        surface = decimate.GetOutput()
    if surface.GetNumberOfCells() == 0:
        return np.empty((0, 3)), np.empty((0, 3), dtype=int)
    points = vtk_to_numpy(surface.GetPoints().GetData()).astype(np.float64)
    cells = vtk_to_numpy(surface.GetPolys().GetData()).reshape(-1, 4)[:, 1:]
    return points, cells


def whole_crystal(points: np.ndarray, cells: np.ndarray) -> np.ndarray:
    """The octant's triangles (m, 3, 3) and their seven mirror images across the planes x, y, z = 0."""
    triangles = points[cells]
    copies = []
    for sx in (1, -1):
        for sy in (1, -1):
            for sz in (1, -1):
                copies.append(triangles * np.array([sx, sy, sz]))
    return np.concatenate(copies)


def render_surface(psi: np.ndarray, grid: Grid, path: Path, title: str, dpi: int = 100):
    """The crystal's surface psi = 0, lit from the viewer's upper left."""
    plt = pyplot()
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    points, cells = octant_surface(psi, grid.dx)
    fig = plt.figure(figsize=(7, 7), constrained_layout=True)
    ax = fig.add_subplot(projection="3d")
    reach = max((n - 1) * grid.dx for n in grid.extent)
    if len(cells):
        triangles = whole_crystal(points, cells)
        normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
        lengths = np.linalg.norm(normals, axis=1)
        normals = normals / np.where(lengths > 0, lengths, 1.0)[:, None]
        light = np.array([-0.4, -0.3, 0.85])
        light /= np.linalg.norm(light)
        shade = np.abs(normals @ light)  # the mirror images' triangles wind the other way
        colours = plt.get_cmap("copper")(0.15 + 0.85 * shade)
        ax.add_collection3d(Poly3DCollection(triangles, facecolors=colours, edgecolors="none", linewidths=0))
        reach = float(np.abs(points).max()) * 1.05
    for set_limits in (ax.set_xlim, ax.set_ylim, ax.set_zlim):
        set_limits(-reach, reach)
    ax.set_box_aspect((1, 1, 1))
    ax.view_init(VIEW_ELEVATION, VIEW_AZIMUTH)
    ax.set_xlabel("x (W)")
    ax.set_ylabel("y (W)")
    ax.set_zlabel("z (W)")
    ax.set_title(title)
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def render_sections(psi: np.ndarray, c: np.ndarray, grid: Grid, path: Path, title: str, second: tuple[str, str],
                    c_range: tuple[float, float] | None = None, cmap: str = "viridis", dpi: int = 100):
    """psi and c (or U) on the three mirror planes z = 0, y = 0 and x = 0, each mirrored to the whole plane."""
    plt = pyplot()
    name, label = second
    sections = [("z = 0", "x", "y", psi[:, :, 0], c[:, :, 0]), ("y = 0", "x", "z", psi[:, 0, :], c[:, 0, :]),
                ("x = 0", "y", "z", psi[0, :, :], c[0, :, :])]
    low, high = c_range if c_range is not None else (float(np.nanmin(c)), float(np.nanmax(c)))
    fig, axes = plt.subplots(2, 3, figsize=(13, 8.5), constrained_layout=True)
    for column, (plane, across, up, phase, field) in enumerate(sections):
        extent_a, extent_b = (phase.shape[0] - 1) * grid.dx, (phase.shape[1] - 1) * grid.dx
        extent = (-extent_a, extent_a, -extent_b, extent_b)
        for row, (values, colours, limits, what) in enumerate(((phase, "gray", (-1, 1), "psi"),
                                                                (field, cmap, (low, high), label))):
            ax = axes[row, column]
            image = ax.imshow(mirror(values).T, origin="lower", extent=extent, cmap=colours, vmin=limits[0],
                              vmax=limits[1], interpolation="nearest")
            ax.set_title(f"{what} on the plane {plane}")
            ax.set_xlabel(f"{across} (W)")
            ax.set_ylabel(f"{up} (W)")
            if column == 2:
                fig.colorbar(image, ax=ax, shrink=0.8, label=what if row == 0 else name)
    fig.suptitle(title)
    fig.savefig(path, dpi=dpi)
    plt.close(fig)
