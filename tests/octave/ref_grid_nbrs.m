function nbrs = ref_grid_nbrs(nx, ny, nz)
% 26-connected neighbour lists (1-based, column-major) of an nx x ny x nz grid.
  nbrs = cell(nx * ny * nz, 1);
  for z = 1:nz
    for y = 1:ny
      for x = 1:nx
        list = [];
        for dz = -1:1
          for dy = -1:1
            for dx = -1:1
              xx = x + dx; yy = y + dy; zz = z + dz;
              if (dx || dy || dz) && xx >= 1 && xx <= nx && yy >= 1 && yy <= ny ...
                 && zz >= 1 && zz <= nz
                list(end + 1) = xx + nx * ((yy - 1) + ny * (zz - 1)); %#ok<AGROW>
              end
            end
          end
        end
        nbrs{x + nx * ((y - 1) + ny * (z - 1))} = list;
      end
    end
  end
end
