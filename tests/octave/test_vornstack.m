function test_vornstack()
% vornstack: columns equal vornmap bit for bit, worker counts, degenerate
% sizes, geometry forms, and every message.
  usage = 'Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])';
  tclass = 'T must be a real single or double matrix.';
  tshape = 'T must be an N x B matrix, one map per column.';
  prodm = 'prod(geom) does not match the number of rows of T.';
  geomm = 'geom must be [nx ny nz] or an F x 3 face list.';
  fnum = 'faces must be a real numeric F x 3 array.';
  fclass = 'faces must be double, single, int16/uint16 or int32/uint32.';
  fvert = 'faces name a vertex that is not in the data.';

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
    'B = 0 single, grid',   @() vornstack(zeros(8, 0, 'single'), 1, 1, 1, [2 2 2]), zeros(8, 0, 'single')
    'B = 0 double, grid',   @() vornstack(zeros(8, 0), 1, 1, 1, [2 2 2], 4), zeros(8, 0)
    'B = 0 double, faces',  @() vornstack(zeros(8, 0), 1, 1, 1, [1 2 3; 4 5 6]), zeros(8, 0)
    'N = 0, geom [0 4 5]',  @() vornstack(zeros(0, 3), 1, 1, 1, [0 4 5]), zeros(0, 3)
    'N = 0 single, geom [4 0 5]', @() vornstack(zeros(0, 2, 'single'), 1, 1, 1, [4 0 5]), zeros(0, 2, 'single')
    'N = 0 and B = 0',      @() vornstack(zeros(0, 0), 1, 1, 1, [0 0 0]), zeros(0, 0)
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

  % ---- every message ----
  t = single(t8);
  cases = {
    'no argument',              @() vornstack(), usage
    'four arguments',           @() vornstack(t, 1, 1, 1), usage
    'four arguments, bad T',    @() vornstack(int8(t), 1, 1, 1), usage
    'int32 T',                  @() vornstack(int32(t), 1, 1, 1, [2 2 2]), tclass
    'logical T',                @() vornstack(t > 0, 1, 1, 1, [2 2 2]), tclass
    'char T',                   @() vornstack(repmat('a', 8, 1), 1, 1, 1, [2 2 2]), tclass
    'complex T',                @() vornstack(complex(double(t), 1), 1, 1, 1, [2 2 2]), tclass
    'complex single T',         @() vornstack(complex(t, single(1)), 1, 1, 1, [2 2 2]), tclass
    'sparse T',                 @() vornstack(sparse(double(t)), 1, 1, 1, [2 2 2]), tclass
    'cell T',                   @() vornstack(num2cell(t), 1, 1, 1, [2 2 2]), tclass
    'struct T',                 @() vornstack(struct('a', 1), 1, 1, 1, [1 1 1]), tclass
    'T 2x3x2',                  @() vornstack(ones(2, 3, 2), 1, 1, 1, [1 1 2]), tshape
    'T class before shape',     @() vornstack(int8(ones(2, 3, 2)), 1, 1, 1, [1 1 2]), tclass
    'product mismatch',         @() vornstack(t, 1, 1, 1, [2 2 3]), prodm
    'one triangle on N = 8',    @() vornstack(t, 1, 1, 1, [1 2 3]), prodm
    'geom [0 4 5] on N = 8',    @() vornstack(t, 1, 1, 1, [0 4 5]), prodm
    'geom NaN size',            @() vornstack(t, 1, 1, 1, [NaN 2 4]), prodm
    'geom Inf size',            @() vornstack(t, 1, 1, 1, [2 Inf 4]), prodm
    'geom -Inf size',           @() vornstack(t, 1, 1, 1, [2 4 -Inf]), prodm
    'geom negative size',       @() vornstack(t, 1, 1, 1, [-8 1 1]), prodm
    'geom two negative sizes',  @() vornstack(t, 1, 1, 1, [-2 -4 1]), prodm
    'geom size 2^31',           @() vornstack(t, 1, 1, 1, [2^31 1 1]), prodm
    'geom size 2^32 + 8',       @() vornstack(t, 1, 1, 1, [2^32 + 8 1 1]), prodm
    'geom 65536 x 65536 on N = 0', @() vornstack(zeros(0, 1), 1, 1, 1, [65536 65536 1]), prodm
    'geom 2^16 x 2^16 x 2^16 + 8 on N = 8', @() vornstack(t, 1, 1, 1, [65536 65536 65536]), prodm
    'geom as 3x1 column',       @() vornstack(t, 1, 1, 1, [2; 2; 2]), geomm
    'geom of 2 columns',        @() vornstack(t, 1, 1, 1, [1 2; 3 4]), geomm
    'geom 1x4',                 @() vornstack(t, 1, 1, 1, [2 2 2 1]), geomm
    'geom []',                  @() vornstack(t, 1, 1, 1, []), geomm
    'geom 3x3x2',               @() vornstack(t, 1, 1, 1, ones(3, 3, 2)), geomm
    'geom single 1x3',          @() vornstack(t, 1, 1, 1, single([2 2 2])), geomm
    'geom int32 1x3',           @() vornstack(t, 1, 1, 1, int32([2 2 2])), geomm
    'geom uint16 1x3',          @() vornstack(t, 1, 1, 1, uint16([2 2 2])), geomm
    'geom logical 1x3',         @() vornstack(true(8, 1), 1, 1, 1, true(1, 3)), tclass
    'geom logical 1x3, single T', @() vornstack(single(ones(1, 1)), 1, 1, 1, true(1, 3)), geomm
    'geom char 1x3',            @() vornstack(t, 1, 1, 1, char([2 2 2])), geomm
    'geom sparse 1x3',          @() vornstack(t, 1, 1, 1, sparse([2 2 2])), geomm
    'geom complex 1x3',         @() vornstack(t, 1, 1, 1, complex([2 2 2], 0)), geomm
    'geom cell 1x3',            @() vornstack(t, 1, 1, 1, {2, 2, 2}), geomm
    'geom struct 1x3',          @() vornstack(t, 1, 1, 1, repmat(struct('a', 2), 1, 3)), geomm
    'complex face list',        @() vornstack(t, 1, 1, 1, complex([1 2 3; 4 5 6], 1)), fnum
    'logical face list',        @() vornstack(t, 1, 1, 1, true(2, 3)), fnum
    'char face list',           @() vornstack(t, 1, 1, 1, ['abc'; 'def']), fnum
    'sparse face list',         @() vornstack(t, 1, 1, 1, sparse([1 2 3; 4 5 6])), fnum
    'cell face list',           @() vornstack(t, 1, 1, 1, {1 2 3; 4 5 6}), fnum
    'int8 face list',           @() vornstack(t, 1, 1, 1, int8([1 2 3; 4 5 6])), fclass
    'uint8 face list',          @() vornstack(t, 1, 1, 1, uint8([1 2 3; 4 5 6])), fclass
    'int64 face list',          @() vornstack(t, 1, 1, 1, int64([1 2 3; 4 5 6])), fclass
    'uint64 face list',         @() vornstack(t, 1, 1, 1, uint64([1 2 3; 4 5 6])), fclass
    'face vertex 0',            @() vornstack(t, 1, 1, 1, [1 2 3; 0 5 6]), fvert
    'face vertex N+1',          @() vornstack(t, 1, 1, 1, [1 2 3; 4 5 9]), fvert
    'face vertex -1',           @() vornstack(t, 1, 1, 1, int16([1 2 3; -1 5 6])), fvert
    'face vertex 0.5',          @() vornstack(t, 1, 1, 1, [1 2 3; 0.5 5 6]), fvert
    'face vertex NaN',          @() vornstack(t, 1, 1, 1, [1 2 3; NaN 5 6]), fvert
    'uint32 face vertex 2^31',  @() vornstack(t, 1, 1, 1, uint32([1 2 3; 2^31 5 6])), fvert
    'faces on N = 0',           @() vornstack(zeros(0, 2), 1, 1, 1, [1 2 3; 1 2 3]), fvert
    'empty E',                  @() vornstack(t, [], 1, 1, [2 2 2]), usage
    'cell E',                   @() vornstack(t, {1}, 1, 1, [2 2 2]), usage
    'struct E',                 @() vornstack(t, struct(), 1, 1, [2 2 2]), usage
    'char E',                   @() vornstack(t, '1', 1, 1, [2 2 2]), usage
    'complex E',                @() vornstack(t, 1i, 1, 1, [2 2 2]), usage
    'sparse E',                 @() vornstack(t, sparse(1), 1, 1, [2 2 2]), usage
    'empty H',                  @() vornstack(t, 1, [], 1, [2 2 2]), usage
    'cell H',                   @() vornstack(t, 1, {2}, 1, [2 2 2]), usage
    'struct H',                 @() vornstack(t, 1, struct('h', 2), 1, [2 2 2]), usage
    'char H',                   @() vornstack(t, 1, '2', 1, [2 2 2]), usage
    'complex H',                @() vornstack(t, 1, 2 + 1i, 1, [2 2 2]), usage
    'sparse H',                 @() vornstack(t, 1, sparse(2), 1, [2 2 2]), usage
    'cell calc_neg',            @() vornstack(t, 1, 1, {1}, [2 2 2]), usage
    'struct calc_neg',          @() vornstack(t, 1, 1, struct(), [2 2 2]), usage
    'char calc_neg',            @() vornstack(t, 1, 1, '1', [2 2 2]), usage
    'complex calc_neg',         @() vornstack(t, 1, 1, 1i, [2 2 2]), usage
    'empty calc_neg',           @() vornstack(t, 1, 1, [], [2 2 2]), usage
    'sparse calc_neg',          @() vornstack(t, 1, 1, sparse(1), [2 2 2]), usage
    'cell n_threads',           @() vornstack(t, 1, 1, 1, [2 2 2], {2}), usage
    'struct n_threads',         @() vornstack(t, 1, 1, 1, [2 2 2], struct()), usage
    'char n_threads',           @() vornstack(t, 1, 1, 1, [2 2 2], '2'), usage
    'complex n_threads',        @() vornstack(t, 1, 1, 1, [2 2 2], 2i), usage
    'sparse n_threads',         @() vornstack(t, 1, 1, 1, [2 2 2], sparse(2)), usage
  };
  vt_error_table('vornstack message', cases);
  cases = {
    'T N x B x 1',              @() vornstack(ones(8, 2, 1), 1, 1, 1, [2 2 2]), '(no error)'
    'geom [8 1 1]',             @() vornstack(t, 1, 1, 1, [8 1 1]), '(no error)'
    'face list vertex N',       @() vornstack(t, 1, 1, 1, uint32([1 2 8; 8 8 8])), '(no error)'
    'logical E and H',          @() vornstack(t, true, false, 1, [2 2 2]), '(no error)'
    'int16 calc_neg and n_threads', @() vornstack(t, 1, 1, int16(1), [2 2 2], int16(2)), '(no error)'
  };
  vt_error_table('vornstack accepts', cases);
end
