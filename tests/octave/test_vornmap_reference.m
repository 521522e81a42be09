function test_vornmap_reference()
% vornmap against the brute-force reference (ref_tfce): small random
% volumes and meshes, both signs, several exponents, with and without ties.
  rtol = 1e-5;
  randn('state', 42);
  rand('seed', 42);
  % {size, E, H, quantised}
  vols = {
    [4 3 3], 0.5, 2, false
    [4 3 3], 0.5, 2, true
    [5 4 2], 1, 1, true
    [3 3 3], 2/3, 2.5, false
    [6 1 3], 1, 0.5, true
    [1 5 4], 0.5, 2, true
    [2 2 7], 0, 1, false
  };
  for vi = 1:size(vols, 1)
    sz = vols{vi, 1};
    E = vols{vi, 2};
    H = vols{vi, 3};
    t = randn(sz);
    if vols{vi, 4}
      t = round(t * 2) / 2;   % plateaus and equal values apart from each other
    end
    nb = ref_grid_nbrs(sz(1), sz(2), sz(3));
    name = sprintf('vornmap reference volume %s E=%g H=%g%s', mat2str(sz), E, H, ...
                   ifelse(vols{vi, 4}, ' with ties', ''));
    for cn = [1 0]
      ref = ref_tfce(t, E, H, nb, cn);
      got = vornmap(single(t), E, H, cn);
      vt_check(sprintf('%s, single, calc_neg %d', name, cn), ...
               isa(got, 'single') && vt_close(got, ref, rtol), ref, got);
      got = vornmap(t, E, H, cn);
      vt_check(sprintf('%s, double, calc_neg %d', name, cn), ...
               isa(got, 'double') && vt_close(got, ref, rtol), ref, got);
    end
    ref = ref_tfce(-t, E, H, nb, 1);
    got = vornmap(-t, E, H);
    vt_check([name ', negated map'], vt_close(got, ref, rtol), ref, got);
  end

  % Random meshes, with isolated vertices and repeated corners.
  meshes = {
    20, 15, 1, 1
    30, 40, 0.5, 2
    25, 10, 2/3, 2
    12, 30, 1, 0.5
  };
  for mi = 1:size(meshes, 1)
    n = meshes{mi, 1};
    F = meshes{mi, 2};
    E = meshes{mi, 3};
    H = meshes{mi, 4};
    faces = ceil(rand(F, 3) * n);
    t = round(randn(1, n) * 3) / 2;
    nb = ref_face_nbrs(faces, n);
    name = sprintf('vornmap reference mesh N=%d F=%d E=%g H=%g', n, F, E, H);
    ref = ref_tfce(t, E, H, nb, 1);
    got = vornmap(single(t), E, H, 1, int32(faces));
    vt_check([name ', single'], isa(got, 'single') && vt_close(got, ref, rtol), ref, got);
    got = vornmap(t.', E, H, [], faces);
    vt_check([name ', double column'], vt_close(got, ref.', rtol), ref.', got);
    ref = ref_tfce(-t, E, H, nb, 0);
    got = vornmap(-t, E, H, 0, faces);
    vt_check([name ', negated, calc_neg 0'], vt_close(got, ref, rtol), ref, got);
  end
end

function r = ifelse(c, a, b)
  if c, r = a; else, r = b; end
end
