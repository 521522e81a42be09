function test_vornmap()
% vornmap: the worked example on a triangle strip, calc_neg, face lists,
% optional arguments and special values. Its messages, empty maps and the
% worked example's results are in the table of cases (test_cases).
  % ---- the worked example: 1 3 2 3 1 with E = H = 1 ----
  ex = [1 3 2 3 1];
  want = [2.5 9.5 7 9.5 2.5];
  chain = [1 2 2; 2 3 3; 3 4 4; 4 5 5];   % faces with a repeated corner: edges only
  tri = [1 2 3; 2 3 4; 3 4 5];             % also a chain, with 1-3 etc. joined
  % Each face of tri joins three consecutive vertices, so vertices two apart
  % touch as well: the result must match the reference, not the chain.
  got = vornmap(ex, 1, 1, 1, tri);
  ref = ref_tfce(ex, 1, 1, ref_face_nbrs(tri, 5));
  vt_check('vornmap example on triangle strip matches reference', vt_close(got, ref, 1e-6), ref, got);

  % ---- calc_neg: a positive plane, a zero plane, a negative plane ----
  t3 = zeros(5, 1, 3);
  t3(:, 1, 1) = ex;
  t3(:, 1, 3) = -ex;
  pos = zeros(5, 1, 3);
  pos(:, 1, 1) = want;
  both = pos;
  both(:, 1, 3) = -want;
  cases = {
    'absent',       @() vornmap(t3, 1, 1), both
    '0',            @() vornmap(t3, 1, 1, 0), pos
    '1',            @() vornmap(t3, 1, 1, 1), both
    '0.5',          @() vornmap(t3, 1, 1, 0.5), pos
    '-0.5',         @() vornmap(t3, 1, 1, -0.5), pos
    '-1',           @() vornmap(t3, 1, 1, -1), both
    '2',            @() vornmap(t3, 1, 1, 2), both
    'true',         @() vornmap(t3, 1, 1, true), both
    'false',        @() vornmap(t3, 1, 1, false), pos
    '[]',           @() vornmap(t3, 1, 1, []), both
    '[] with [] faces', @() vornmap(t3, 1, 1, [], []), both
    'single(0.9)',  @() vornmap(t3, 1, 1, single(0.9)), pos
    'int8(-3)',     @() vornmap(t3, 1, 1, int8(-3)), both
    'NaN (as 0)',   @() vornmap(t3, 1, 1, NaN), pos
    'Inf',          @() vornmap(t3, 1, 1, Inf), both
    '-Inf',         @() vornmap(t3, 1, 1, -Inf), both
    '1e12',         @() vornmap(t3, 1, 1, 1e12), both
    '2^32 (saturates, not wraps to 0)', @() vornmap(t3, 1, 1, 2^32), both
    'mesh, calc_neg 0', @() vornmap(-ex, 1, 1, 0, chain), zeros(1, 5)
  };
  vt_value_table('vornmap calc_neg', cases);

  % ---- face lists: six classes, same result; t of any shape ----
  rand('seed', 11);
  n = 12;
  faces = [1 2 3; 2 3 4; 4 5 6; 6 7 8; 8 9 1; 10 11 12; 3 7 9];
  tm = single(round((rand(1, n) - 0.4) * 8) / 2);
  base = vornmap(tm, 1, 2, 1, faces);
  classes = {'double', 'single', 'int16', 'uint16', 'int32', 'uint32'};
  for ci = 1:numel(classes)
    got = vornmap(tm, 1, 2, 1, cast(faces, classes{ci}));
    vt_check(['vornmap faces of class ' classes{ci} ' give the double result'], vt_same(got, base), base, got);
  end
  got = vornmap(tm, 1, 2, 1, faces + 0.9);
  vt_check('vornmap faces 2.9 name vertex 2', vt_same(got, base), base, got);
  got = vornmap(tm, 1, 2, 1, faces(:, [3 1 2]));
  vt_check('vornmap corner order changes nothing', vt_same(got, base), base, got);
  got = vornmap(tm, 1, 2, 1, [faces; faces(end:-1:1, :)]);
  vt_check('vornmap repeated faces change nothing', vt_same(got, base), base, got);
  shapes = {[n 1], [1 n], [3 4], [2 3 2], [1 1 1 n]};
  for si = 1:numel(shapes)
    ts = reshape(tm, shapes{si});
    got = vornmap(ts, 1, 2, 1, faces);
    vt_check(sprintf('vornmap mesh t of shape %s', mat2str(shapes{si})), ...
             vt_same(got, reshape(base, shapes{si})), reshape(base, shapes{si}), got);
    got = vornmap(double(ts), 1, 2, 1, faces);
    vt_check(sprintf('vornmap mesh double t of shape %s', mat2str(shapes{si})), ...
             vt_same(got, double(reshape(base, shapes{si}))), double(reshape(base, shapes{si})), got);
  end

  % ---- empty and absent optional arguments ----
  rand('seed', 5);
  tv = single(rand(3, 4, 2) - 0.5);
  base = vornmap(tv, 0.5, 2);
  cases = {
    'calc_neg 1 and [] faces',   @() vornmap(tv, 0.5, 2, 1, []), base
    'calc_neg 1 and 0x3 faces',  @() vornmap(tv, 0.5, 2, 1, zeros(0, 3)), base
    'calc_neg 1 and 0x0 single faces', @() vornmap(tv, 0.5, 2, 1, single([])), base
    'calc_neg 1 and 1x0 faces',  @() vornmap(tv, 0.5, 2, 1, zeros(1, 0)), base
    'calc_neg [] and 0x3 int16 faces', @() vornmap(tv, 0.5, 2, [], zeros(0, 3, 'int16')), base
    'double t equals widened single', @() vornmap(double(tv), 0.5, 2), double(base)
  };
  vt_value_table('vornmap optional', cases);

  % ---- special values ----
  s = zeros(3, 3, 3);
  s(1, 1, 1) = NaN;   s(3, 3, 3) = 0;    s(1, 3, 1) = -0;
  s(2, 2, 2) = 1e-50; s(3, 1, 3) = 2;    s(1, 1, 3) = -3;
  s(3, 3, 1) = Inf;   s(2, 2, 3) = 1e-46;
  got = vornmap(s, 1, 1);
  zero_at = isnan(s) | s == 0 | abs(s) < 1e-45;
  vt_check('vornmap 0, -0, NaN and 1e-50 elements give +0', ...
           vt_same(got(zero_at), zeros(nnz(zero_at), 1)), zeros(nnz(zero_at), 1), got(zero_at));
  s0 = s;
  s0(2, 2, 2) = 0;
  s0(2, 2, 3) = 0;
  ref = vornmap(s0, 1, 1);
  vt_check('vornmap 1e-50 counts as 0 for its neighbours', vt_same(got, ref), ref, got);
  vt_check('vornmap +Inf element gives +Inf', isequal(got(3, 3, 1), Inf), Inf, got(3, 3, 1));
  vt_check('vornmap single element 2: 2^2/2 = 2', isequal(got(3, 1, 3), 2), 2, got(3, 1, 3));
  vt_check('vornmap single element -3: -(3^2/2)', isequal(got(1, 1, 3), -4.5), -4.5, got(1, 1, 3));
  got = vornmap(-s, 1, 1);
  vt_check('vornmap -Inf element gives -Inf', isequal(got(3, 3, 1), -Inf), -Inf, got(3, 3, 1));
  got = vornmap(-s, 1, 1, 0);
  vt_check('vornmap -Inf element with calc_neg 0 gives 0', isequal(got(3, 3, 1), 0), 0, got(3, 3, 1));
  h1 = zeros(2, 1, 2, 'single');
  h1(1) = 2;
  h1(4) = -1;
  got = vornmap(h1, 1, -1);
  want = single([NaN 0 0 NaN]);
  vt_check('vornmap H = -1: NaN where the map is not zero', isa(got, 'single') ...
           && isequal(isnan(got(:).'), isnan(want)) && all(got([2 3]) == 0), want, got(:).');
  big = zeros(2, 1, 2);
  big(1) = 1e39;
  got = vornmap(big, 1, 1);
  vt_check('vornmap double beyond single range is Inf', isequal(got(1), Inf), Inf, got(1));
  % Elements that are positive and negative, with calc_neg on, never share a score.
  rand('seed', 8);
  tr = rand(4, 3, 3) - 0.5;
  got = vornmap(tr, 1, 2);
  vt_check('vornmap signs follow the map', all(sign(got(:)) == sign(tr(:))), sign(tr(:)).', sign(got(:)).');

  % ---- the input is unchanged ----
  rand('seed', 3);
  tin = single(rand(3, 3, 3) - 0.5);
  tin(1) = NaN;
  tin(2) = -0;
  keep = tin .* single(1);   % a separate copy
  keep(2) = -0;
  vornmap(tin, 1, 2);
  vt_check('vornmap leaves single t unchanged', vt_same(tin, keep), keep, tin);
  tin = double(tin);
  keep = tin .* 1;
  keep(2) = -0;
  vornmap(tin, 1, 2, 1, [1 2 3; 4 5 6]);
  vt_check('vornmap leaves double mesh t unchanged', vt_same(tin, keep), keep, tin);
end
