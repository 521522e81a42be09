function test_vornstack()
% vornstack: columns equal vornmap bit for bit, worker counts, geometry
% forms. Its messages and empty shapes are in the table of cases.
  % ---- every column is vornmap of that column ----
  randn('state', 7);
  rand('seed', 7);
  dims = [3 4 2];
  N = prod(dims);
  T = round(randn(N, 9) * 3) / 2;
  T(:, 9) = -abs(T(:, 9));          % a column with no positive value
  T(1:3, 1) = [NaN; -0; Inf];
  faces = ceil(rand(30, 3) * N);
  faces(end + 1, :) = [N N N];      % the last vertex touches only itself
  for cls = {'single', 'double'}
    Tc = cast(T, cls{1});
    for cn = [1 0 0.5 -1]
      for geo = 1:2
        if geo == 1
          got = vornstack(Tc, 0.5, 2, cn, dims);
          what = 'grid';
        else
          got = vornstack(Tc, 0.5, 2, cn, faces);
          what = 'faces';
        end
        want = zeros(size(Tc), cls{1});
        for c = 1:size(Tc, 2)
          if geo == 1
            want(:, c) = reshape(vornmap(reshape(Tc(:, c), dims), 0.5, 2, cn), N, 1);
          else
            want(:, c) = vornmap(Tc(:, c), 0.5, 2, cn, faces);
          end
        end
        vt_check(sprintf('vornstack %s %s calc_neg %g: columns equal vornmap', cls{1}, what, cn), ...
                 vt_same(got, want), want, got);
      end
    end
  end
  got = vornstack(T, 0.5, 2, 1, dims);
  ref = zeros(size(T));
  nb = ref_grid_nbrs(dims(1), dims(2), dims(3));
  for c = 1:size(T, 2), ref(:, c) = ref_tfce(T(:, c), 0.5, 2, nb); end
  vt_check('vornstack grid agrees with the reference', vt_close(got, ref, 1e-5), ref, got);
  got = vornstack(single(T), 0.5, 2, 0.5, dims);
  vt_check('vornstack calc_neg 0.5: negative elements keep 0', all(got(T < 0) == 0), 0, got(T < 0));
  vt_check('vornstack calc_neg 0.5: positive elements scored', all(got(T > 0) > 0), 1, got(T > 0));
  got = vornstack(single(T), 0.5, 2, -1, dims);
  vt_check('vornstack calc_neg -1: negative elements scored', all(got(T < 0) < 0), -1, got(T < 0));
  vt_check('vornstack column without positives, calc_neg 0, is all +0', ...
           vt_same(vornstack(single(T(:, 9)), 1, 1, 0, dims), zeros(N, 1, 'single')), ...
           zeros(N, 1, 'single'), vornstack(single(T(:, 9)), 1, 1, 0, dims));
  keep = T .* 1;
  keep(2, 1) = -0;
  vornstack(T, 0.5, 2, 1, dims, 3);
  vt_check('vornstack leaves T unchanged', vt_same(T, keep), keep, T);
  Ts = single(T);
  vt_check('vornstack double T gives the single result widened', ...
           vt_same(vornstack(T, 0.5, 2, 1, faces), double(vornstack(Ts, 0.5, 2, 1, faces))), ...
           double(vornstack(Ts, 0.5, 2, 1, faces)), vornstack(T, 0.5, 2, 1, faces));

  % ---- worker counts: identical output ----
  Tw = single(round(randn(N, 20) * 4) / 2);
  base = vornstack(Tw, 1, 2, 1, dims);
  bad = [];
  for n = 1:256
    if ~vt_same(vornstack(Tw, 1, 2, 1, dims, n), base), bad(end + 1) = n; end %#ok<AGROW>
  end
  vt_check('vornstack B = 20: n_threads 1..256 equal the default', isempty(bad), [], bad);
  Tm = double(round(randn(8, 300) * 4) / 2);
  fm = [1 2 3; 3 4 5; 5 6 7; 2 4 6];
  base = vornstack(Tm, 1, 2, 1, fm);
  for n = [1 2 7 255 256 299 300 1000]
    got = vornstack(Tm, 1, 2, 1, fm, n);
    vt_check(sprintf('vornstack B = 300 mesh: n_threads %d equals the default', n), vt_same(got, base), base, got);
  end
  base = vornstack(Tw, 1, 2, 1, dims);
  odd = {0, -3, 0.5, 2.9, NaN, Inf, -Inf, 1e12, -1e12, [], zeros(0, 1), true, int8(3), single(5.5)};
  for i = 1:numel(odd)
    got = vornstack(Tw, 1, 2, 1, dims, odd{i});
    vt_check(['vornstack n_threads ' vt_show(odd{i}) ' equals the default'], vt_same(got, base), base, got);
  end
  got = vornstack(Tw, 1, 2, 1, dims, 4, 'ignored');
  vt_check('vornstack seventh argument ignored', vt_same(got, base), base, got);
  pos_only = vornstack(Tw, 1, 2, 0, dims);
  cases = {
    'calc_neg true',      @() vornstack(Tw, 1, 2, true, dims), base
    'calc_neg false',     @() vornstack(Tw, 1, 2, false, dims), pos_only
    'calc_neg 0.5',       @() vornstack(Tw, 1, 2, 0.5, dims), pos_only
    'calc_neg -1',        @() vornstack(Tw, 1, 2, -1, dims), base
    'calc_neg NaN (as 0)', @() vornstack(Tw, 1, 2, NaN, dims), pos_only
    'calc_neg 2^32 (saturates, not wraps to 0)', @() vornstack(Tw, 1, 2, 2^32, dims), base
    'calc_neg -Inf',      @() vornstack(Tw, 1, 2, -Inf, dims), base
  };
  vt_value_table('vornstack', cases);

  % ---- degenerate sizes and geometry forms ----
  t8 = single([1 -2 3 0 4 -1 2 5].');
  iso = @(v, H) sign(v) .* abs(v) .^ (H + 1) / (H + 1);
  t6 = single([1 3 2 3 1 -2].');
  cases = {
    'geom [2.7 2 2] is 2x2x2', @() vornstack(t8, 1, 1, 1, [2.7 2 2]), vornstack(t8, 1, 1, 1, [2 2 2])
    'geom [2 2.99 2.5] is 2x2x2', @() vornstack(t8, 1, 1, 1, [2 2.99 2.5]), vornstack(t8, 1, 1, 1, [2 2 2])
    '1x3 face list [1 2 3] is a 1x2x3 grid', @() vornstack(t6, 1, 1, 1, [1 2 3]), reshape(vornmap(reshape(t6, 1, 2, 3), 1, 1), 6, 1)
    '0x3 face list: isolated vertices', @() vornstack(t8, 1, 1, 1, zeros(0, 3)), vornmap(t8, 1, 1, 1, [1 1 1])
    '0x3 int32 face list, calc_neg 0', @() vornstack(t8, 2, 1, 0, zeros(0, 3, 'int32')), vornmap(t8, 2, 1, 0, [8 8 8])
    'row T: B maps of one element', @() vornstack(t8.', 1, 2, 1, [1 1 1]), single(iso(double(t8.'), 2))
  };
  vt_value_table('vornstack sizes', cases);
  got = vornstack(t8, 1, 1.5, 1, zeros(0, 3));
  vt_check('vornstack 0x3 face list: v^(H+1)/(H+1) per element', ...
           vt_close(got, iso(double(t8), 1.5), 1e-6), iso(double(t8), 1.5), got);

end
