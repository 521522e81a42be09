function nbrs = ref_face_nbrs(faces, n)
% Neighbour lists (1-based) of n mesh vertices: two vertices touch when they
% are corners of one face.
  nbrs = cell(n, 1);
  for v = 1:n, nbrs{v} = []; end
  faces = double(faces);
  for f = 1:size(faces, 1)
    c = faces(f, :);
    for a = 1:3
      for b = 1:3
        if c(a) ~= c(b)
          nbrs{c(a)}(end + 1) = c(b);
        end
      end
    end
  end
  for v = 1:n, nbrs{v} = unique(nbrs{v}); end
end
